#pragma once

// The modpack endpoints in-process: the real route table with the token and administrator
// middleware, ModpackHandler and LauncherHandler over a pool on the test database, served by an
// http::Server on a loopback port.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/launcher_handler.h"
#include "api/middleware.h"
#include "api/modpack_handler.h"
#include "core/file_janitor.h"
#include "database/modpack_repository.h"
#include "database/store_lock.h"
#include "http/support.h"
#include "lib/crypto/jwt.h"
#include "lib/http/request_log.h"
#include "server/routes.h"

namespace modpackstest {

inline const std::string kSecret = "modpack test secret";

inline std::string Token(const std::string& role) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                 .count();
  return *crypto::SignHS256(boost::json::object{{"user_id", 1}, {"role", role}, {"exp", exp}},
                            kSecret);
}

// A multipart/form-data body; a part with a file name is a file part.
struct Part {
  Part(std::string name, std::string content, std::optional<std::string> filename = std::nullopt)
      : Name(std::move(name)), Content(std::move(content)), Filename(std::move(filename)) {}
  std::string Name;
  std::string Content;
  std::optional<std::string> Filename;
};
inline const std::string kBoundary = "----modpack-test-boundary-7MA4YWxkTrZu0gW";

inline std::string Multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (p.Filename) out += "; filename=\"" + *p.Filename + "\"\r\nContent-Type: application/zip";
    out += "\r\n\r\n" + p.Content + "\r\n";
  }
  out += "--" + kBoundary + "--\r\n";
  return out;
}

class Harness {
 public:
  Harness(const std::string& dbUrl, const std::string& storagePath,
          std::string curseForgeOrigin = "http://127.0.0.1:1",
          importer::ImportSettings importSettings = {})
      : cpu_(2),
        blocking_(8),
        devNull_(::open("/dev/null", O_WRONLY)),
        server_([this](http::ResponseWriter& w, http::Request& r) { return handler_(w, r); }) {
    pool_ = pg::Pool::Create(server_.Io().get_executor(), dbUrl).value();
    lockPool_ = pg::Pool::Create(server_.Io().get_executor(), dbUrl).value();
    repo_.emplace(*pool_);
    lock_.emplace(*lockPool_);
    janitor_.emplace(*repo_, storagePath, *lock_, blocking_);
    modpacks_.emplace(*repo_, *janitor_, base::Pools{cpu_, blocking_}, std::move(curseForgeOrigin),
                      std::move(importSettings));
    launcher_.emplace(*repo_);

    server::RouteHandlers h;
    auto* m = &*modpacks_;
    auto* l = &*launcher_;
    h.ImportModpack = [m](http::ResponseWriter& w, http::Request& r) {
      return m->ImportModpack(w, r);
    };
    h.GetModpacksSummary = [l](http::ResponseWriter& w, http::Request& r) {
      return l->GetModpacksSummary(w, r);
    };
    h.GetModpackManifest = [l](http::ResponseWriter& w, http::Request& r) {
      return l->GetModpackManifest(w, r);
    };
    h.Auth = api::AuthMiddleware(cpu_);
    h.Admin = api::AdminMiddleware;
    handler_ =
        server::NewRouter(h, std::make_shared<const http::LineWriter>(devNull_, false)).Build();
    ::setenv("JWT_SECRET_KEY", kSecret.c_str(), 1);
  }

  ~Harness() {
    (void)server_.Shutdown(std::chrono::seconds(5));
    boost::asio::co_spawn(server_.Io(), pool_->Close(), boost::asio::use_future).get();
    boost::asio::co_spawn(server_.Io(), lockPool_->Close(), boost::asio::use_future).get();
    blocking_.join();
    ::close(devNull_);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One request on a fresh connection; headers are "Name: value" lines without CRLF.
  httptest::Response Send(std::string_view method, std::string_view target,
                          std::optional<std::string> body = std::nullopt,
                          const std::vector<std::string>& headers = {}) {
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "Connection: close\r\n\r\n";
    if (body) req += *body;
    httptest::RawClient c(server_.Port(), std::chrono::seconds(60));
    if (!c.Send(req)) throw std::runtime_error("could not send " + std::string(target));
    auto resp = c.Read(method == "HEAD");
    if (!resp)
      throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
    return *resp;
  }

  // POST /api/admin/modpacks/import with an administrator's token.
  httptest::Response Import(const std::vector<Part>& parts, std::string_view query = "") {
    return Send("POST", "/api/admin/modpacks/import" + std::string(query), Multipart(parts),
                {"Authorization: Bearer " + Token("admin"),
                 "Content-Type: multipart/form-data; boundary=" + kBoundary});
  }

  const core::FileJanitorService& Janitor() const { return *janitor_; }

 private:
  boost::asio::thread_pool cpu_;
  boost::asio::thread_pool blocking_;
  int devNull_;
  httptest::TestServer server_;
  std::shared_ptr<pg::Pool> pool_, lockPool_;
  std::optional<database::ModpackRepository> repo_;
  std::optional<database::StoreLock> lock_;
  std::optional<core::FileJanitorService> janitor_;
  std::optional<api::ModpackHandler> modpacks_;
  std::optional<api::LauncherHandler> launcher_;
  http::Handler handler_;
};

}  // namespace modpackstest
