#pragma once

#include <functional>

#include "lib/base/offload.h"
#include "lib/http/router.h"

namespace server {

struct Options {
  // Routes added to the root router after the route table; for test builds of the server only.
  std::function<void(http::Router&, base::Pools)> ExtraRoutes;
};

// The process: start-up, serving on :8080 until SIGINT or SIGTERM, graceful shutdown. Never
// returns: the process ends with status 0 after a shutdown and 1 after a failed start-up step or
// a failure of the listener.
[[noreturn]] void Main(const Options& options = {});

}  // namespace server
