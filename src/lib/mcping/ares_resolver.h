#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "lib/mcping/resolver.h"

namespace mcping {

struct AresOptions {
  // Name servers as "host:port,..."; empty takes the system's resolver configuration.
  std::string Servers;
  // Per-try wait and number of tries. Kept short so that a dead name server costs a lookup a few
  // seconds at most, well inside the ping's own time limit.
  std::chrono::milliseconds Timeout{1500};
  int Tries = 2;
};

// DNS on c-ares, driven by Asio on a strand of the given executor: queries, socket readiness and
// c-ares' timers all run as ordinary handlers, so no thread ever waits for a name server. One
// instance serves any number of concurrent lookups.
class AresResolver final : public Resolver {
 public:
  static base::Result<std::unique_ptr<AresResolver>> Create(boost::asio::any_io_executor executor,
                                                            AresOptions options = {});
  ~AresResolver() override;

  boost::asio::awaitable<base::Result<std::vector<SrvRecord>>> LookupSRV(std::string name) override;
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> LookupHost(
      std::string host, std::string service) override;

  struct Impl;

 private:
  explicit AresResolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcping
