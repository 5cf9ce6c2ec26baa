#pragma once

// The service's composition root in a test: server::App on a loopback port of its own, with a
// signing key and directories made for the test program. Targets that include this link
// server_lib.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include "server/app.h"

namespace testsupport {

// A directory of the test program's own in the build tree (whatever TMPDIR a test points
// elsewhere), removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::path(PROJECT_BINARY_DIR) / "test-scratch" /
             ("app-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return d;
  }();
  return dir;
}

// An RSA 2048 signing key (PKCS#8 PEM) made once by the openssl command.
inline const std::filesystem::path& SigningKey() {
  static const std::filesystem::path key = [] {
    auto k = ScratchDir() / "signing.pem";
    std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                      k.string() + "' 2>/dev/null";
    int status = std::system(cmd.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("openssl genpkey failed");
    return k;
  }();
  return key;
}

// A Config that starts: the database at `dbUrl`, the signing key above, a store directory and a
// textures directory under ScratchDir(). Tests change what they look at.
inline server::Config AppConfig(std::string dbUrl) {
  server::Config c;
  c.DatabaseURL = std::move(dbUrl);
  c.RSAPrivateKeyPath = SigningKey().string();
  c.AppDomain = "localhost:8080";
  c.ModpacksStoragePath = (ScratchDir() / "modpacks").string();
  c.TexturesStoragePath = (ScratchDir() / "textures").string();
  std::filesystem::create_directories(c.ModpacksStoragePath);
  std::filesystem::create_directories(c.TexturesStoragePath);
  return c;
}

// Options for a test that wants neither the poller nor the sweep of leftovers running beside it.
inline server::AppOptions Quiet() {
  server::AppOptions o;
  o.Poll = false;
  o.Sweep = false;
  return o;
}

// How RunningApp reaches the database: as the service does (connecting and checking at start-up),
// or through a pool that connects at the first statement, for tests of a database that does not
// answer.
enum class Reach { AtStartUp, AtFirstUse };

// server::App started and serving on 127.0.0.1 and a free port until destroyed. Its request log
// goes nowhere unless the options name one. Throws when start-up fails.
class RunningApp {
 public:
  explicit RunningApp(server::Config config, server::AppOptions options = {},
                      Reach reach = Reach::AtStartUp, unsigned cores = 2)
      : threads_(cores),
        app_(threads_, listenLocally(config),
             prepared(std::move(options), reach, config.DatabaseURL)) {
    auto started = boost::asio::co_spawn(threads_.Io(), app_.Start(), boost::asio::use_future);
    if (auto r = started.get(); !r)
      throw std::runtime_error("start-up failed: " + r.error().Text());
    if (auto r = app_.Listen(); !r) throw std::runtime_error(r.error().Text());
    served_ = boost::asio::co_spawn(threads_.Io(), app_.Serve(), boost::asio::use_future);
  }

  ~RunningApp() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    boost::asio::co_spawn(threads_.Io(), app_.Shutdown(deadline), boost::asio::use_future).get();
    served_.wait();
    if (lazyPool_)
      boost::asio::co_spawn(threads_.Io(), lazyPool_->Close(), boost::asio::use_future).get();
  }

  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  unsigned short Port() const { return app_.Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  server::App& App() { return app_; }
  server::Threads& Threads() { return threads_; }

 private:
  static server::Config listenLocally(server::Config c) {
    c.ListenAddress = "127.0.0.1:0";
    return c;
  }
  server::AppOptions prepared(server::AppOptions o, Reach reach, const std::string& dbUrl) {
    if (reach == Reach::AtFirstUse) {
      auto pool = pg::Pool::Create(threads_.Io().get_executor(), dbUrl);
      if (!pool) throw std::runtime_error(pool.error().Text());
      lazyPool_ = *pool;
      o.Pool = lazyPool_;
    }
    if (!o.RequestLog) {
      static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      o.RequestLog = std::make_shared<const http::LineWriter>(devNull, false);
    }
    return o;
  }

  server::Threads threads_;
  std::shared_ptr<pg::Pool> lazyPool_;
  server::App app_;
  std::future<base::Result<void>> served_;
};

}  // namespace testsupport
