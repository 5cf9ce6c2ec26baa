#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/decode.h"

namespace http {

using Fields = boost::beast::http::fields;

// Names a typed value that middleware leaves in a request for the handlers behind it. Keys are
// told apart by identity, so a component keeps its key private by defining it where others cannot
// see it: `namespace { const http::ValueKey<Claims> claimsKey{"claims"}; }`.
template <class T>
class ValueKey {
 public:
  explicit constexpr ValueKey(std::string_view name) : name_(name) {}
  ValueKey(const ValueKey&) = delete;
  ValueKey& operator=(const ValueKey&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// Where a request's body comes from: the connection, or a text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to buf.size() bytes of the body; 0 once it has ended.
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadBody(std::span<char> buf) = 0;
  // The request's context now exists: cancel it when the client goes away.
  virtual void WatchClient(const base::Context& ctx) = 0;
};

// One HTTP request as a handler sees it. Everything it returns by view stays valid until the
// request ends.
class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A request that no connection carries, for handler tests: `target` as a client would send it,
  // `body` served by ReadSome.
  static std::unique_ptr<Request> Make(std::string_view method, std::string_view target,
                                       std::string body = {}, Fields headers = {},
                                       std::string_view remoteAddr = "192.0.2.1:1234");

  std::string_view Method() const { return method_; }
  // The request target exactly as received (path and query).
  std::string_view Target() const { return target_; }
  // The path with percent escapes decoded.
  std::string_view Path() const { return path_; }
  // The path as received, escapes kept.
  std::string_view RawPath() const { return rawPath_; }
  std::string_view RawQuery() const { return rawQuery_; }
  // First value of query parameter `key` (escapes decoded, '+' read as a blank); nullopt when the
  // query does not name it. Pairs with malformed escapes are skipped.
  std::optional<std::string> Query(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> QueryParams() const;

  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned Version() const { return version_; }
  std::string_view Proto() const { return version_ == 10 ? "HTTP/1.0" : "HTTP/1.1"; }
  bool TLS() const { return false; }
  std::string_view Host() const { return Header("Host"); }
  // The client's address as IP:port.
  std::string_view RemoteAddr() const { return remoteAddr_; }

  // First value of header `name` (compared without regard to case); empty when absent.
  std::string_view Header(std::string_view name) const;
  const Fields& Headers() const { return *headers_; }

  // Path parameter `name` of the matched route; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;

  // Cancelled when the client goes away while the handler runs, and when the request ends.
  const base::Context& Ctx() const;

  // Values that middleware hands to the handlers behind it.
  template <class T>
  void SetValue(const ValueKey<T>& key, T value) {
    for (auto& [k, v] : values_)
      if (k == &key) {
        v = std::move(value);
        return;
      }
    values_.emplace_back(&key, std::any(std::move(value)));
  }
  template <class T>
  const T* Value(const ValueKey<T>& key) const {
    for (auto& [k, v] : values_)
      if (k == &key) return std::any_cast<T>(&v);
    return nullptr;
  }

  // Reads the next bytes of the body into `buf`; 0 at its end. The first read answers a client
  // that waits for "100 Continue". Fails when the client breaks the body off or sends a malformed
  // chunked encoding.
  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf);
  // Reads the body's first JSON value and stops there; what follows it is not read. An empty
  // body, malformed JSON and a first value over 1 MiB fail.
  boost::asio::awaitable<base::Result<boost::json::value>> ReadJson();
  // The same, read into a record by the decoding rules of lib/json.
  template <class T>
  boost::asio::awaitable<base::Result<T>> ReadJsonInto() {
    auto v = co_await ReadJson();
    if (!v) co_return base::Fail(v.error());
    co_return json::Decode<T>(*v);
  }

  // --- Used by the server and the router. ---

  // Takes a received request header. False when the target cannot be parsed (answer 400).
  bool Init(std::string_view method, std::string_view target, unsigned version,
            const Fields& headers, std::string_view remoteAddr, BodySource* body);
  // Cancels the context, if any handler asked for it; the request is over.
  void Finish();
  // Forgets the previous request but keeps the buffers.
  void Reset();

  // The part of the path that the current router matches: the decoded path, or the raw path
  // when decoding would lose an escape such as %2F; below a mount, the rest after its prefix.
  std::string_view RoutePath() const { return routePath_; }
  void SetRoutePath(std::string_view p) { routePath_ = p; }
  std::size_t ParamCount() const { return params_.size(); }
  void PushParam(std::string_view name, std::string_view value) {
    params_.emplace_back(name, value);
  }
  void PopParams(std::size_t count) { params_.resize(count); }

 private:
  bool parseTarget();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string_view rawPath_;
  std::string_view rawQuery_;
  std::string_view routePath_;
  std::string_view remoteAddr_;
  unsigned version_ = 11;
  const Fields* headers_;
  BodySource* body_ = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  std::vector<std::pair<const void*, std::any>> values_;
  mutable std::optional<base::Context> ctx_;
  // Only for requests made by Make().
  struct Owned;
  std::unique_ptr<Owned> owned_;
};

}  // namespace http
