#include "server/app.h"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "api/admin_modpack_handler.h"
#include "api/admin_server_handler.h"
#include "api/admin_user_handler.h"
#include "api/auth_handler.h"
#include "api/launcher_handler.h"
#include "api/modpack_handler.h"
#include "api/profile_handler.h"
#include "api/server_handler.h"
#include "api/user_handler.h"
#include "api/yggdrasil_handler.h"
#include "core/auth_service.h"
#include "core/file_janitor.h"
#include "core/game_server_service.h"
#include "core/import_progress_service.h"
#include "core/login_throttle.h"
#include "core/modpack_import_service.h"
#include "core/modpack_service.h"
#include "core/profile_service.h"
#include "core/server_poller.h"
#include "core/session_service.h"
#include "core/user_service.h"
#include "database/import_progress_repository.h"
#include "database/modpack_repository.h"
#include "database/poll_lock.h"
#include "database/postgres.h"
#include "database/server_repository.h"
#include "database/session_repository.h"
#include "database/store_lock.h"
#include "database/user_repository.h"
#include "lib/crypto/rsa.h"
#include "lib/http/address_filter.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/mcping/ares_resolver.h"
#include "lib/mcping/ping.h"
#include "server/routes.h"

namespace server {

namespace net = boost::asio;

namespace {

static_assert(std::chrono::seconds(60) == core::PollInterval,
              "AppOptions::PollInterval defaults to the service's cadence");

// The poll lock's one connection comes from a pool of its own, kept out of the statement pool's
// turnover.
pg::Config pollLockConfig(const pg::Pool& pool) {
  pg::Config c = pool.GetConfig();
  c.MaxConns = 1;
  c.MinConns = 0;
  return c;
}

}  // namespace

// One instance of every component, in the order they depend on each other (and are destroyed
// in reverse). What can fail is made before, by Start, in the order of its checks.
struct App::Components {
  Components(Threads& threads, const Config& config, const AppOptions& options,
             base::TaskGroup& tasks, std::shared_ptr<pg::Pool> pool,
             std::unique_ptr<mcping::AresResolver> dns, crypto::RsaPrivateKey signingKey,
             const models::ApiRoot& apiRoot, importer::ImportSettings importers,
             unsigned loginFailuresPerMinute)
      : Pool(std::move(pool)),
        // Several instances may share the database: only the holder of the poll lock polls.
        PollLockPool(pg::Pool::Create(threads.Io().get_executor(), pollLockConfig(*Pool))),
        // The store lock's connections come from a pool of their own (see StoreLock).
        StoreLockPool(pg::Pool::Create(threads.Io().get_executor(), Pool->GetConfig())),
        UserRepo(*Pool),
        ModpackRepo(*Pool),
        ServerRepo(*Pool),
        ImportProgressRepo(*Pool),
        SessionRepo(*Pool),
        PollLock(*PollLockPool),
        StoreLock(*StoreLockPool),
        Dns(std::move(dns)),
        Ping(*Dns),
        Users(UserRepo, threads.Passwords()),
        LoginThrottle(loginFailuresPerMinute),
        Auth(UserRepo, SessionRepo, threads.Passwords(), threads.SuspectPasswords(),
             config.JWTSecretKey, LoginThrottle),
        Profiles(UserRepo, std::move(signingKey), config.AppDomain, config.TexturesStoragePath,
                 threads.Pools()),
        Sessions(UserRepo, SessionRepo, Profiles, Auth),
        Janitor(ModpackRepo, config.ModpacksStoragePath, StoreLock, threads.Pools().Blocking),
        Leftovers(UserRepo,
                  core::LeftoverPaths{config.ModpacksStoragePath, config.TexturesStoragePath,
                                      config.TempDir},
                  threads.Pools().Blocking),
        Poller(ServerRepo, Ping, threads.Pools().Cpu, options.PollInterval, &PollLock),
        Imports(ModpackRepo, Janitor, threads.Pools(),
                core::ModpackImportSettings{config.ModpacksStoragePath, config.CurseForgeAPIKey,
                                            config.CurseForgeAPIOrigin, config.TempDir,
                                            std::move(importers)},
                tasks),
        ImportProgress(ImportProgressRepo, threads.Io().get_executor(), tasks),
        GameServers(ServerRepo),
        Modpacks(ModpackRepo),
        UserHandler(Users),
        AuthHandler(Auth),
        AdminUserHandler(Users),
        ProfileHandler(Profiles, threads.Pools().Blocking, config.TempDir),
        ServerHandler(ServerRepo),
        LauncherHandler(ModpackRepo),
        ModpackHandler(Imports, ImportProgress, threads.Pools().Blocking),
        AdminServerHandler(GameServers),
        AdminModpackHandler(Modpacks),
        YggdrasilHandler(Sessions, apiRoot),
        TokenCheck(threads.Pools().Cpu, config.JWTSecretKey, options.TokenClock) {}

  std::shared_ptr<pg::Pool> Pool;
  std::shared_ptr<pg::Pool> PollLockPool;
  std::shared_ptr<pg::Pool> StoreLockPool;
  database::UserRepository UserRepo;
  database::ModpackRepository ModpackRepo;
  database::ServerRepository ServerRepo;
  database::ImportProgressRepository ImportProgressRepo;
  database::SessionRepository SessionRepo;
  database::PollLock PollLock;
  database::StoreLock StoreLock;
  std::unique_ptr<mcping::AresResolver> Dns;
  mcping::PingClient Ping;
  core::UserService Users;
  // Counts in this process only (README, "Several instances").
  core::LoginThrottle LoginThrottle;
  core::AuthService Auth;
  core::ProfileService Profiles;
  core::SessionService Sessions;
  core::FileJanitorService Janitor;
  core::LeftoverJanitor Leftovers;
  core::ServerPoller Poller;
  core::ModpackImportService Imports;
  core::ImportProgressService ImportProgress;
  core::GameServerService GameServers;
  core::ModpackService Modpacks;
  api::UserHandler UserHandler;
  api::AuthHandler AuthHandler;
  api::AdminUserHandler AdminUserHandler;
  api::ProfileHandler ProfileHandler;
  api::ServerHandler ServerHandler;
  api::LauncherHandler LauncherHandler;
  api::ModpackHandler ModpackHandler;
  api::AdminServerHandler AdminServerHandler;
  api::AdminModpackHandler AdminModpackHandler;
  api::YggdrasilHandler YggdrasilHandler;
  api::TokenCheck TokenCheck;
  std::optional<http::Server> Server;  // once the route table is built
};

App::App(Threads& threads, Config config, AppOptions options)
    : threads_(threads), config_(std::move(config)), options_(std::move(options)) {
  if (!options_.RequestLog) options_.RequestLog = std::make_shared<const http::LineWriter>(1);
}

App::~App() {
  if ((components_ != nullptr || ownPool_) && !shutDown_) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    net::co_spawn(threads_.Io(), Shutdown(deadline), net::use_future).wait();
  }
  // Nothing of the group may outlive the components it uses.
  if (tasks_.Running() > 0)
    net::co_spawn(threads_.Io(), tasks_.Wait(std::chrono::steady_clock::time_point::max()),
                  net::use_future)
        .wait();
}

net::awaitable<base::Result<void>> App::Start() {
  auto& io = threads_.Io();
  std::shared_ptr<pg::Pool> pool = options_.Pool;
  if (!pool) {
    if (auto r = config_.Require(Config::Setting::DatabaseURL); !r) {
      logging::Print(r.error().Text());
      co_return base::Fail(r.error());
    }
    auto connected = co_await database::Connect(io.get_executor(), config_.DatabaseURL);
    if (!connected) co_return base::Fail(connected.error());
    ownPool_ = *connected;
    pool = ownPool_;
  }

  auto dns = mcping::AresResolver::Create(io.get_executor());
  if (!dns) {
    logging::Error("Failed to create DNS resolver", {{"error", dns.error()}});
    co_return base::Fail(dns.error());
  }
  for (auto s : {Config::Setting::RSAPrivateKeyPath, Config::Setting::AppDomain}) {
    if (auto r = config_.Require(s); !r) {
      logging::Error(r.error().Text());
      co_return base::Fail(r.error());
    }
  }
  auto key = crypto::LoadRsaPrivateKey(config_.RSAPrivateKeyPath);
  if (!key) {
    logging::Error("Failed to create profile service", {{"error", key.error()}});
    co_return base::Fail(key.error());
  }
  // Launchers verify the signed textures with the key's public half, which the API root names.
  auto publicKey = crypto::PublicKeyPem(*key);
  if (!publicKey) {
    logging::Error("Failed to create profile service", {{"error", publicKey.error()}});
    co_return base::Fail(publicKey.error());
  }
  if (auto r = config_.Require(Config::Setting::ModpacksStoragePath); !r) {
    logging::Error(r.error().Text());
    co_return base::Fail(r.error());
  }
  auto allowed = http::ParseNetworks(config_.DownloadAllowNetworks);
  if (!allowed) {
    logging::Error("Invalid DOWNLOAD_ALLOW_NETWORKS", {{"error", allowed.error()}});
    co_return base::Fail(allowed.error());
  }
  importer::ImportSettings importers;
  importers.Downloads = std::make_shared<const http::AddressFilter>(std::move(*allowed));
  auto loginFailures = core::ParseLoginFailuresPerMinute(config_.LoginFailuresPerMinute);
  if (!loginFailures) {
    logging::Error("Invalid LOGIN_FAILURES_PER_MINUTE", {{"error", loginFailures.error()}});
    co_return base::Fail(loginFailures.error());
  }

  components_ = std::make_unique<Components>(
      threads_, config_, options_, tasks_, std::move(pool), std::move(*dns), std::move(*key),
      api::NewApiRoot(config_.PlatformName, config_.AppDomain, std::move(*publicKey)),
      std::move(importers), *loginFailures);
  Components& c = *components_;
  // The poller runs as a task of the group until shutdown cancels it.
  if (options_.Poll) tasks_.Spawn(io.get_executor(), c.Poller.Start(tasks_));
  // So do the sweeps of expired joins, on a strand (the sweeper's timer is cancelled from
  // whichever thread cancels the group).
  tasks_.Spawn(net::make_strand(io), c.Sessions.SweepJoins(tasks_.Ctx()));
  // So does the sweep of leftovers, which also takes what a killed process left behind.
  if (options_.Sweep) tasks_.Spawn(io.get_executor(), c.Leftovers.Start(tasks_.Ctx()));

  Handlers handlers{c.UserHandler,      c.AuthHandler,        c.AdminUserHandler,
                    c.ProfileHandler,   c.ServerHandler,      c.LauncherHandler,
                    c.ModpackHandler,   c.AdminServerHandler, c.AdminModpackHandler,
                    c.YggdrasilHandler, c.TokenCheck};
  http::Router router = NewRouter(handlers, options_.RequestLog);
  if (options_.ExtraRoutes) options_.ExtraRoutes(router, threads_.Pools());
  c.Server.emplace(io, config_.ListenAddress, router.Build(), threads_.ConnectionContexts());
  co_return base::Result<void>{};
}

base::Result<void> App::Listen() {
  logging::Info(fmt::format("Starting backend server on {}", config_.ListenAddress));
  auto r = components_->Server->Listen();
  if (!r) logging::Error("Failed to start server", {{"error", r.error()}});
  return r;
}

unsigned short App::Port() const { return components_->Server->Port(); }

net::awaitable<base::Result<void>> App::Serve() {
  auto r = co_await components_->Server->Serve();
  if (!r && !base::Is(r.error(), http::ErrServerClosed)) {
    logging::Error("Failed to start server", {{"error", r.error()}});
    co_return r;
  }
  co_return base::Result<void>{};
}

net::awaitable<base::Result<void>> App::ListenAndServe() {
  if (auto r = Listen(); !r) co_return r;
  co_return co_await Serve();
}

net::awaitable<void> App::Shutdown(std::chrono::steady_clock::time_point deadline) {
  shutDown_ = true;
  if (components_ != nullptr) {
    logging::Info("Shutting down server...");
    auto down = co_await components_->Server->Shutdown(deadline);
    if (!down) logging::Error("Server forced to shutdown", {{"error", down.error()}});
    logging::Info("Server exiting");
  }
  tasks_.Cancel();
  co_await tasks_.Wait(deadline);
  // A pool closes once every connection it lent has come back. Requests cut off at the deadline
  // give theirs back within moments (their contexts are cancelled, their imports' downloads
  // abort); what still holds one after kReleaseGrace ends with the process instead of holding
  // up its exit. The closing is a task of the group, which the destructor awaits in any case.
  tasks_.Spawn(threads_.Io().get_executor(), closePools());
  co_await tasks_.Wait(std::max(deadline, std::chrono::steady_clock::now()) + kReleaseGrace);
}

net::awaitable<void> App::closePools() {
  if (components_ != nullptr) {
    co_await components_->PollLockPool->Close();  // the poller has given the lock back
    co_await components_->StoreLockPool->Close();
  }
  if (ownPool_) co_await ownPool_->Close();
}

const core::FileJanitorService& App::Janitor() const { return components_->Janitor; }

}  // namespace server
