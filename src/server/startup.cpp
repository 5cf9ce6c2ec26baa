#include "server/startup.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "api/admin_user_handler.h"
#include "api/auth_handler.h"
#include "api/launcher_handler.h"
#include "api/middleware.h"
#include "api/modpack_handler.h"
#include "api/profile_handler.h"
#include "api/server_handler.h"
#include "api/user_handler.h"
#include "core/auth_service.h"
#include "core/file_janitor.h"
#include "core/profile_service.h"
#include "core/server_poller.h"
#include "core/user_service.h"
#include "database/modpack_repository.h"
#include "database/poll_lock.h"
#include "database/postgres.h"
#include "database/server_repository.h"
#include "database/store_lock.h"
#include "database/user_repository.h"
#include "lib/base/affinity.h"
#include "lib/base/context.h"
#include "lib/http/address_filter.h"
#include "lib/http/recoverer.h"
#include "lib/http/request_log.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/mcping/ares_resolver.h"
#include "server/routes.h"

namespace server {

namespace net = boost::asio;

namespace {

constexpr std::string_view listenAddress = ":8080";
constexpr auto shutdownDeadline = std::chrono::seconds(5);

// Written by a thread of its own, so it is flushed before the process ends.
std::shared_ptr<http::LineWriter> requestLog;

// Ends the process at once: no exit handlers, no waiting for tasks still running.
[[noreturn]] void exitNow(int status) {
  if (requestLog) requestLog->Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// An empty value counts as unset.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

void runIo(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A failure no task caught: report it and keep the thread serving.
      http::LineWriter(2, false).WriteLine(http::PanicReport(std::current_exception()));
    }
  }
}

// A route handler calling the member function `method` of the one `handler` component.
template <class H, class Method>
http::Handler bind(const H& handler, Method method) {
  return [&handler, method](http::ResponseWriter& w, http::Request& r) {
    return (handler.*method)(w, r);
  };
}

net::awaitable<void> listen(std::shared_ptr<http::Server> srv) {
  logging::Info(fmt::format("Starting backend server on {}", listenAddress));
  auto r = co_await srv->ListenAndServe();
  if (!r && !base::Is(r.error(), http::ErrServerClosed)) {
    logging::Error("Failed to start server", {{"error", r.error()}});
    exitNow(1);
  }
}

// Once shutdown has begun, further signals neither end the process nor cut the wait short.
net::awaitable<void> swallowSignals(std::shared_ptr<net::signal_set> signals) {
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
    (void)sig;
    if (ec) co_return;
  }
}

net::awaitable<int> run(net::io_context& io, std::vector<net::io_context*> connectionContexts,
                        base::Pools pools, net::thread_pool& passwordPool, const Options& options) {
  // Connect ends the process itself when it fails. The pool is closed on the normal way out only:
  // every start-up failure below ends the process at once.
  std::shared_ptr<pg::Pool> pool = co_await database::Connect(io.get_executor());

  // One instance of every component, shared by all tasks; the start-up checks come in the order
  // that decides which failure is reported first.
  database::UserRepository userRepo(*pool);
  core::UserService userService(userRepo, passwordPool);
  core::AuthService authService(userRepo, passwordPool);
  // On the heap: held in this frame, g++ 12 takes the frame's deallocation for a mismatched one
  // (a false -Wmismatched-new-delete).
  auto modpackRepo = std::make_unique<database::ModpackRepository>(*pool);
  // The server repository and the poller's parts are never freed: shutdown does not wait for the
  // per-server ping tasks, which use them until the process ends.
  auto* serverRepo = new database::ServerRepository(*pool);
  auto dns = mcping::AresResolver::Create(io.get_executor());
  if (!dns) {
    logging::Error("Failed to create DNS resolver", {{"error", dns.error()}});
    co_return 1;
  }
  auto* pingClient = new mcping::PingClient(*dns->release());
  // Several instances may share the database: only the holder of the poll lock polls. Its one
  // connection comes from a pool of its own, kept out of the statement pool's turnover.
  pg::Config pollLockConfig = pool->GetConfig();
  pollLockConfig.MaxConns = 1;
  pollLockConfig.MinConns = 0;
  std::shared_ptr<pg::Pool> pollLockPool = pg::Pool::Create(io.get_executor(), pollLockConfig);
  auto* pollLock = new database::PollLock(*pollLockPool);
  auto* poller =
      new core::ServerPoller(*serverRepo, *pingClient, pools.Cpu, core::PollInterval, pollLock);

  std::string_view rsaKeyPath = env("RSA_PRIVATE_KEY_PATH");
  if (rsaKeyPath.empty()) {
    logging::Error("RSA_PRIVATE_KEY_PATH environment variable is not set");
    co_return 1;
  }
  std::string_view appDomain = env("APP_DOMAIN");
  if (appDomain.empty()) {
    logging::Error("APP_DOMAIN environment variable is not set");
    co_return 1;
  }
  auto loadedProfiles =
      core::NewProfileService(userRepo, std::string(rsaKeyPath), std::string(appDomain), pools);
  if (!loadedProfiles) {
    logging::Error("Failed to create profile service", {{"error", loadedProfiles.error()}});
    co_return 1;
  }
  auto profileService = std::make_unique<core::ProfileService>(std::move(*loadedProfiles));

  std::string_view modpacksStoragePath = env("MODPACKS_STORAGE_PATH");
  if (modpacksStoragePath.empty()) {
    logging::Error("MODPACKS_STORAGE_PATH environment variable is not set");
    co_return 1;
  }
  // Networks that downloads named by pack contents may reach besides public addresses.
  auto allowNetworks = http::ParseNetworks(env("DOWNLOAD_ALLOW_NETWORKS"));
  if (!allowNetworks) {
    logging::Error("Invalid DOWNLOAD_ALLOW_NETWORKS", {{"error", allowNetworks.error()}});
    co_return 1;
  }
  importer::ImportSettings importSettings;
  importSettings.Downloads = std::make_shared<http::AddressFilter>(std::move(*allowNetworks));
  // The store lock's connections come from a pool of their own (see StoreLock).
  std::shared_ptr<pg::Pool> storeLockPool = pg::Pool::Create(io.get_executor(), pool->GetConfig());
  database::StoreLock storeLock(*storeLockPool);
  core::FileJanitorService janitorService(*modpackRepo, std::string(modpacksStoragePath), storeLock,
                                          pools.Blocking);

  // The poller runs on a task of its own until its token is cancelled at shutdown.
  base::Context pollerCtx = base::Context::WithCancel();
  auto pollerTask = poller->Start(pollerCtx);
  net::co_spawn(io, std::move(pollerTask), net::detached);

  api::UserHandler userHandler(userService);
  api::AuthHandler authHandler(authService);
  api::AdminUserHandler adminUserHandler(userRepo);
  api::ProfileHandler profileHandler(*profileService, pools.Blocking);
  api::ServerHandler serverHandler(*serverRepo);
  api::LauncherHandler launcherHandler(*modpackRepo);
  api::ModpackHandler modpackHandler(*modpackRepo, janitorService, pools,
                                     std::string(importer::CurseForgeImporter::DefaultAPIOrigin),
                                     std::move(importSettings));

  RouteHandlers handlers;
  handlers.Register = bind(userHandler, &api::UserHandler::Register);
  handlers.GetMe = bind(userHandler, &api::UserHandler::GetMe);
  handlers.Login = bind(authHandler, &api::AuthHandler::Login);
  handlers.Authenticate = bind(authHandler, &api::AuthHandler::Authenticate);
  handlers.Join = bind(authHandler, &api::AuthHandler::Join);
  handlers.GetProfile = bind(profileHandler, &api::ProfileHandler::GetProfile);
  handlers.UploadSkin = bind(profileHandler, &api::ProfileHandler::UploadSkin);
  handlers.GetAllUsers = bind(adminUserHandler, &api::AdminUserHandler::GetAllUsers);
  handlers.UpdateUserRole = bind(adminUserHandler, &api::AdminUserHandler::UpdateUserRole);
  handlers.GetServers = bind(serverHandler, &api::ServerHandler::GetServers);
  handlers.GetModpackManifest = bind(launcherHandler, &api::LauncherHandler::GetModpackManifest);
  handlers.GetModpacksSummary = bind(launcherHandler, &api::LauncherHandler::GetModpacksSummary);
  handlers.ImportModpack = bind(modpackHandler, &api::ModpackHandler::ImportModpack);
  // The protected group must never be open: the import route is behind both checks.
  handlers.Auth = api::AuthMiddleware(pools.Cpu);
  handlers.Admin = api::AdminMiddleware;
  http::Router router = NewRouter(handlers, requestLog);
  if (options.ExtraRoutes) options.ExtraRoutes(router, pools);

  // Signals are taken from here on, so that one sent as soon as the listener speaks is not lost;
  // the queue holds one.
  auto srv = std::make_shared<http::Server>(io, std::string(listenAddress), router.Build(),
                                            std::move(connectionContexts));
  auto signals = std::make_shared<net::signal_set>(io, SIGINT, SIGTERM);
  net::co_spawn(io, listen(srv), net::detached);

  co_await signals->async_wait(net::as_tuple(net::use_awaitable));
  net::co_spawn(io, swallowSignals(signals), net::detached);

  // Shutdown: HTTP first (requests in progress may finish), then the poller, the pools last.
  logging::Info("Shutting down server...");
  auto down = co_await srv->Shutdown(std::chrono::steady_clock::now() + shutdownDeadline);
  if (!down) logging::Error("Server forced to shutdown", {{"error", down.error()}});
  logging::Info("Server exiting");
  pollerCtx.Cancel();
  co_await pollLockPool->Close();  // waits for the poller to give the lock back
  co_await storeLockPool->Close();
  co_await pool->Close();
  co_return 0;
}

// glibc hands the free top of a thread's heap back to the system as soon as it passes 128 KiB, and
// serves blocks from 128 KiB up with their own mappings. Both come back as madvise or munmap,
// which flushes the address space from the TLB of every core running the process: with a thread
// per core that is an interrupt to each of them, and on a virtual machine it waits for cores the
// host has descheduled. Request-sized memory cycling through a thread's heap did that hundreds of
// times a second, a quarter of the process's time under load. So blocks below 4 MiB now come from
// the heaps, and a heap keeps up to 16 MiB of free top for the next requests.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

void Main(const Options& options) {
  tuneAllocator();
  // The structured log is the process-wide default from the start (lib/log).
  logging::Info("Starting backend server initialization...");

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  net::io_context io(static_cast<int>(cores));
  // CPU pools of a queue per thread (see base::CpuPool).
  base::CpuPool cpu(cores);
  // Password hashing (about 0.2 s a hash) runs on a pool of its own, so that a flood of logins
  // never queues the short CPU work of other requests (token checks, signing) behind it.
  base::CpuPool passwords(cores);
  net::thread_pool blocking(4 * cores);
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&io] { runIo(io); });
  // HTTP connections run on contexts of one thread each, one per core. All connections on the
  // shared context would keep its threads waiting on its scheduler's lock at high request rates
  // (about half the throughput of this arrangement for GET /health).
  std::vector<std::unique_ptr<net::io_context>> connectionContexts;
  std::vector<net::io_context*> connectionPointers;
  for (unsigned i = 0; i < cores; ++i) {
    connectionContexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context* c = connectionContexts.back().get();
    connectionPointers.push_back(c);
    threads.emplace_back([c] {
      auto keep = net::make_work_guard(*c);
      runIo(*c);
    });
  }
  // Each connection thread on two processors of its own choosing (see base::PinEach).
  std::vector<std::thread*> connectionThreads;
  for (unsigned i = 0; i < cores; ++i) connectionThreads.push_back(&threads[cores + i]);
  base::PinEach(connectionThreads, 2);
  requestLog = http::LineWriter::Buffered(1);
  // The service's own records take the same writer: one ordered stream on standard output.
  static const logging::Sink logSink{
      [](const void* w, std::string_view lines) {
        static_cast<const http::LineWriter*>(w)->WriteLine(lines);
      },
      [](const void* w) { static_cast<const http::LineWriter*>(w)->Flush(); }, requestLog.get()};
  logging::SetSink(&logSink);

  auto status = net::co_spawn(
      io, run(io, std::move(connectionPointers), base::Pools{cpu, blocking}, passwords, options),
      net::use_future);
  // Requests still running after the deadline end with the process, unanswered.
  exitNow(status.get());
}

}  // namespace server
