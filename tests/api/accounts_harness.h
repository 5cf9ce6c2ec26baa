#pragma once

// The account endpoints in-process: the real route table with the token and administrator
// middleware, served by an http::Server on a loopback port, over a pool on the test database.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/admin_user_handler.h"
#include "api/auth_handler.h"
#include "api/middleware.h"
#include "api/user_handler.h"
#include "core/auth_service.h"
#include "core/user_service.h"
#include "database/user_repository.h"
#include "http/support.h"
#include "lib/http/request_log.h"
#include "server/routes.h"

namespace accountstest {

class Harness {
 public:
  // `clockOffset`, when given, moves the middleware's clock (for expiry checks).
  explicit Harness(const std::string& dbUrl, const std::atomic<std::int64_t>* clockOffset = nullptr)
      : cpu_(2),
        devNull_(::open("/dev/null", O_WRONLY)),
        server_([this](http::ResponseWriter& w, http::Request& r) { return handler_(w, r); }) {
    auto pool = pg::Pool::Create(server_.Io().get_executor(), dbUrl);
    if (!pool) throw std::runtime_error(pool.error().Text());
    pool_ = *pool;
    repo_.emplace(*pool_);
    userService_.emplace(*repo_, cpu_);
    sessions_.emplace(*pool_);
    authService_.emplace(*repo_, *sessions_, cpu_);
    userHandler_.emplace(*userService_);
    authHandler_.emplace(*authService_);
    adminHandler_.emplace(*repo_);

    server::RouteHandlers h;
    auto* u = &*userHandler_;
    auto* a = &*authHandler_;
    auto* ad = &*adminHandler_;
    h.Register = [u](http::ResponseWriter& w, http::Request& r) { return u->Register(w, r); };
    h.GetMe = [u](http::ResponseWriter& w, http::Request& r) { return u->GetMe(w, r); };
    h.Login = [a](http::ResponseWriter& w, http::Request& r) { return a->Login(w, r); };
    h.GetAllUsers = [ad](http::ResponseWriter& w, http::Request& r) {
      return ad->GetAllUsers(w, r);
    };
    h.UpdateUserRole = [ad](http::ResponseWriter& w, http::Request& r) {
      return ad->UpdateUserRole(w, r);
    };
    api::Clock clock;
    if (clockOffset != nullptr)
      clock = [clockOffset] {
        return std::chrono::system_clock::now() + std::chrono::seconds(clockOffset->load());
      };
    h.Auth = api::AuthMiddleware(cpu_, clock);
    h.Admin = api::AdminMiddleware;
    handler_ =
        server::NewRouter(h, std::make_shared<const http::LineWriter>(devNull_, false)).Build();
  }

  ~Harness() {
    (void)server_.Shutdown(std::chrono::seconds(5));
    boost::asio::co_spawn(server_.Io(), pool_->Close(), boost::asio::use_future).get();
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
    auto resp = httptest::Fetch(server_.Port(), req);
    if (!resp)
      throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
    return *resp;
  }
  httptest::Response SendWithToken(std::string_view method, std::string_view target,
                                   const std::string& token,
                                   std::optional<std::string> body = std::nullopt) {
    return Send(method, target, std::move(body), {"Authorization: Bearer " + token});
  }

 private:
  boost::asio::thread_pool cpu_;
  int devNull_;
  httptest::TestServer server_;
  std::shared_ptr<pg::Pool> pool_;
  std::optional<database::UserRepository> repo_;
  std::optional<database::SessionRepository> sessions_;
  std::optional<core::UserService> userService_;
  std::optional<core::AuthService> authService_;
  std::optional<api::UserHandler> userHandler_;
  std::optional<api::AuthHandler> authHandler_;
  std::optional<api::AdminUserHandler> adminHandler_;
  http::Handler handler_;
};

}  // namespace accountstest
