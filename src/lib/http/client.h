#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/address_filter.h"

namespace http {

// Outbound HTTP(S) on libcurl. Every call blocks its thread until the transfer ends, so callers on
// an I/O thread run it through base::Offload(pools.Blocking, ...).

// A transfer given up because its context was cancelled.
inline const base::Error ErrTransferStopped{"transfer stopped"};

struct ClientHeader {
  std::string Name;
  std::string Value;
};
using ClientHeaders = std::vector<ClientHeader>;

// The final answer of a request, after redirects.
struct ClientResponse {
  int StatusCode = 0;
  std::string Status;  // code and reason, as in "404 Not Found"
  std::string URL;     // the address that gave this answer
  std::string Body;    // filled by Get only
};

// Receives an answer body as it arrives, so that large downloads never sit in memory.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the final answer's head, before its first body byte (or at the end when the
  // body is empty). Returning false ends the transfer early and drops the body; the answer is
  // still returned, without error.
  virtual bool Accept(const ClientResponse& head) {
    (void)head;
    return true;
  }
  // An error stops the transfer and becomes the result of Stream.
  virtual base::Result<void> Write(std::string_view chunk) = 0;
};

struct ClientOptions {
  // Overall limit per request: connecting, every redirect and the whole body.
  std::chrono::milliseconds Timeout{30000};
  // Get holds the body in memory; a longer body fails the request.
  std::size_t MaxBodyBytes = std::size_t{32} << 20;
  std::string UserAgent = "platform-backend";
  // When set, every connection (the first, and each one a redirect opens) is checked on the
  // address it is about to connect to; a refused one fails the request with
  // ErrAddressNotAllowed. Unset: any address, for peers the platform itself is configured with.
  std::shared_ptr<const AddressFilter> Destinations = nullptr;
};

// Follows at most 10 redirects, speaks only http and https (for the first address and for every
// redirect target), verifies TLS peers and host names. A client may be used by several threads at
// once; connections, DNS answers and TLS sessions are shared between its requests.
class Client {
 public:
  static constexpr long MaxRedirects = 10;

  explicit Client(ClientOptions options);
  explicit Client(std::chrono::milliseconds timeout) : Client(ClientOptions{.Timeout = timeout}) {}
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // GET with the body read into ClientResponse::Body.
  base::Result<ClientResponse> Get(std::string_view url, const ClientHeaders& headers = {},
                                   const base::Context& stop = base::Context::Background()) const;

  // GET with the body handed to `sink` in pieces of up to 256 KiB.
  //
  // Once `stop` is cancelled the transfer ends within about a second (libcurl asks at least that
  // often, also while a peer sends nothing), failing with ErrTransferStopped.
  base::Result<ClientResponse> Stream(
      std::string_view url, const ClientHeaders& headers, BodySink& sink,
      const base::Context& stop = base::Context::Background()) const;

  const ClientOptions& Options() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace http
