#pragma once

#include "server/app.h"

namespace server {

// The process: the configuration from the environment, start-up, serving on :8080 until SIGINT
// or SIGTERM, graceful shutdown. Never returns: the process ends with status 0 after a shutdown
// and 1 after a failed start-up step or a failure of the listener. `options` are for test builds
// of the server (extra routes); the service takes the defaults.
[[noreturn]] void Main(const AppOptions& options = {});

}  // namespace server
