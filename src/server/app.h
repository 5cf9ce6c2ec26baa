#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "api/middleware.h"
#include "lib/base/error.h"
#include "lib/base/offload.h"
#include "lib/base/task_group.h"
#include "lib/http/request_log.h"
#include "lib/http/router.h"
#include "lib/pg/pool.h"
#include "server/config.h"
#include "server/threads.h"

namespace core {
class FileJanitorService;
}

namespace server {

// What tests vary besides the Config; the service takes the defaults.
struct AppOptions {
  // An open pool on the database, which the App uses as it is and leaves open; empty: the App
  // connects to Config::DatabaseURL at Start and closes the pool at Shutdown.
  std::shared_ptr<pg::Pool> Pool;
  // Where the request log goes; empty: standard output.
  std::shared_ptr<const http::LineWriter> RequestLog;
  // The clock token expiry is checked against; empty: the system clock.
  api::Clock TokenClock;
  // The server poller; off in tests that do not poll.
  bool Poll = true;
  // The sweep of leftovers (core::LeftoverJanitor), at start-up and every SweepInterval; off in
  // tests that keep the App to their requests.
  bool Sweep = true;
  // Routes added to the root router after the route table (test builds of the server).
  std::function<void(http::Router&, base::Pools)> ExtraRoutes;
};

// The composition root: owns every component of the service, built from one Config, and takes
// it through start-up, serving and shutdown. Main runs one; so does every test that needs the
// service's wiring. All operations run on the I/O context of `threads`.
class App {
 public:
  App(Threads& threads, Config config, AppOptions options = {});
  // After Shutdown. An App that started and was not shut down is shut down here (from a thread
  // outside its I/O context); the tasks of its group are awaited whatever the deadline left.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up, in the order that decides which failure is reported first: the database (unless
  // given), the DNS resolver, RSA_PRIVATE_KEY_PATH, APP_DOMAIN, the signing key,
  // MODPACKS_STORAGE_PATH, DOWNLOAD_ALLOW_NETWORKS (which must parse: "Invalid
  // DOWNLOAD_ALLOW_NETWORKS"). Each failure writes its log record and fails; Main then ends the
  // process with status 1. On success every component exists and the poller runs.
  boost::asio::awaitable<base::Result<void>> Start();

  // After Start: writes "Starting backend server on <address>" and binds the listener; a failure
  // is logged as "Failed to start server".
  base::Result<void> Listen();
  // The bound port, after Listen.
  unsigned short Port() const;
  // Serves until Shutdown; a failure of the listener is logged as "Failed to start server".
  boost::asio::awaitable<base::Result<void>> Serve();
  // Listen, then Serve.
  boost::asio::awaitable<base::Result<void>> ListenAndServe();

  // How long Shutdown waits past its deadline for the connections of requests it cut off to
  // come back before it gives up closing the pools.
  static constexpr std::chrono::milliseconds kReleaseGrace{500};

  // HTTP first (requests in progress may finish until `deadline`; those still running then are
  // cut off unanswered, their contexts cancelled), then the group's tasks (the poller and its
  // pings, janitor runs, the sweeper of expired joins, the sweep of leftovers) are cancelled and
  // awaited until `deadline`, the pools last, for at most kReleaseGrace more. Whatever still runs
  // then ends with the process.
  boost::asio::awaitable<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The root's task group: work that outlives the request or cycle that started it is spawned
  // here, so that shutdown cancels it and waits for it.
  base::TaskGroup& Tasks() { return tasks_; }

  // After Start.
  const core::FileJanitorService& Janitor() const;

 private:
  struct Components;

  boost::asio::awaitable<void> closePools();

  Threads& threads_;
  const Config config_;
  AppOptions options_;
  std::shared_ptr<pg::Pool> ownPool_;  // the pool Start opened, closed at Shutdown
  base::TaskGroup tasks_;
  std::unique_ptr<Components> components_;
  bool shutDown_ = false;
};

}  // namespace server
