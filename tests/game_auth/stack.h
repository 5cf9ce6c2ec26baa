#pragma once

// The game-authentication endpoints as the service wires them (route table, token middleware,
// real repository on the test database), served on a loopback port of their own; signing keys
// made with the openssl command; multipart bodies; web access tokens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/auth_handler.h"
#include "api/middleware.h"
#include "api/profile_handler.h"
#include "api/yggdrasil_handler.h"
#include "core/auth_service.h"
#include "core/profile_service.h"
#include "core/session_service.h"
#include "database/session_repository.h"
#include "database/user_repository.h"
#include "http/support.h"
#include "lib/crypto/jwt.h"
#include "lib/http/request_log.h"
#include "lib/http/server.h"
#include "lib/pg/pool.h"
#include "server/routes.h"

namespace gameauthtest {

namespace fs = std::filesystem;

inline constexpr std::string_view kJwtSecret = "game auth test secret";
inline constexpr std::string_view kDomain = "textures.example:8443";

// Runs a shell command; throws when it fails.
inline void sh(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A private directory for the test program, removed at exit.
inline const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("gameauth-test-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("gameauth-test-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

// Key files made once by the openssl command: one RSA key as PKCS#8 ("PRIVATE KEY") and as
// PKCS#1 ("RSA PRIVATE KEY"), its public half, an EC key and an encrypted RSA key.
struct Keys {
  fs::path Pkcs8, Pkcs1, Public, Ec, Encrypted;
};

inline const Keys& keys() {
  static const Keys k = [] {
    fs::path d = workDir() / "keys";
    fs::create_directories(d);
    Keys k{d / "pkcs8.pem", d / "pkcs1.pem", d / "public.pem", d / "ec.pem", d / "encrypted.pem"};
    std::string q = " 2>/dev/null";
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k.Pkcs8.string() + q);
    sh("openssl rsa -in " + k.Pkcs8.string() + " -traditional -out " + k.Pkcs1.string() + q);
    sh("openssl pkey -in " + k.Pkcs8.string() + " -pubout -out " + k.Public.string() + q);
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + k.Ec.string() + q);
    sh("openssl pkcs8 -topk8 -in " + k.Pkcs8.string() + " -passout pass:secret -out " +
       k.Encrypted.string() + q);
    return k;
  }();
  return k;
}

// RSASSA-PKCS1-v1_5 with SHA-1 under the public key in `pemFile`.
inline bool verifies(const fs::path& pemFile, std::string_view data, std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read the public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get());
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// An HS256 web access token as web login makes them, under kJwtSecret.
inline std::string webToken(boost::json::object claims) {
  auto t = crypto::SignHS256(claims, kJwtSecret);
  if (!t) throw std::runtime_error(t.error().Text());
  return *t;
}

inline std::string webTokenFor(std::int64_t userID) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return webToken({{"user_id", userID}, {"role", "user"}, {"iat", now}, {"exp", now + 3600}});
}

// A multipart/form-data body with its boundary.
struct Multipart {
  std::string Boundary = "----gameauthBoundary7MA4YWxkTrZu0gW";
  std::string Body;

  Multipart& File(std::string_view field, std::string_view filename, std::string_view content,
                  std::string_view type = "image/png") {
    Body += "--" + Boundary + "\r\n";
    Body += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
            std::string(filename) + "\"\r\n";
    Body += "Content-Type: " + std::string(type) + "\r\n\r\n";
    Body += content;
    Body += "\r\n";
    return *this;
  }
  Multipart& Value(std::string_view field, std::string_view value) {
    Body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
    return *this;
  }
  std::string Close() const { return Body + "--" + Boundary + "--\r\n"; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + Boundary; }
};

// The game-authentication routes (at the root and under /api/yggdrasil) behind the service's
// router and middleware, on a server of their own on 127.0.0.1 and a free port.
class Stack {
 public:
  explicit Stack(const std::string& dbUrl, fs::path keyFile = keys().Pkcs8,
                 std::string domain = std::string(kDomain), std::string platformName = {})
      : work_(io_.get_executor()) {
    auto pool = pg::Pool::Create(io_.get_executor(), dbUrl);
    if (!pool) throw std::runtime_error(pool.error().Text());
    pool_ = std::move(*pool);
    repo_.emplace(*pool_);
    sessionRepo_.emplace(*pool_);
    auth_.emplace(*repo_, *sessionRepo_, cpu_);
    domain_ = domain;
    auto profiles = core::NewProfileService(*repo_, keyFile.string(), std::move(domain),
                                            base::Pools{cpu_, blocking_});
    if (!profiles) throw std::runtime_error(profiles.error().Text());
    profiles_.emplace(std::move(*profiles));
    sessions_.emplace(*repo_, *sessionRepo_, *profiles_, cpu_);
    auto publicKey = profiles_->PublicKeyPem();
    if (!publicKey) throw std::runtime_error(publicKey.error().Text());
    authHandler_.emplace(*auth_);
    profileHandler_.emplace(*profiles_, blocking_);
    yggdrasilHandler_.emplace(*sessions_, api::NewApiRoot(platformName, domain_, *publicKey));

    server::RouteHandlers h;
    const api::AuthHandler* a = &*authHandler_;
    const api::ProfileHandler* p = &*profileHandler_;
    h.Authenticate = [a](http::ResponseWriter& w, http::Request& r) {
      return a->Authenticate(w, r);
    };
    h.Join = [a](http::ResponseWriter& w, http::Request& r) { return a->Join(w, r); };
    h.GetProfile = [p](http::ResponseWriter& w, http::Request& r) { return p->GetProfile(w, r); };
    h.UploadSkin = [p](http::ResponseWriter& w, http::Request& r) { return p->UploadSkin(w, r); };
    const api::YggdrasilHandler* y = &*yggdrasilHandler_;
    h.ApiRoot = [y](http::ResponseWriter& w, http::Request& r) { return y->ApiRoot(w, r); };
    h.Refresh = [y](http::ResponseWriter& w, http::Request& r) { return y->Refresh(w, r); };
    h.Validate = [y](http::ResponseWriter& w, http::Request& r) { return y->Validate(w, r); };
    h.Invalidate = [y](http::ResponseWriter& w, http::Request& r) { return y->Invalidate(w, r); };
    h.Signout = [y](http::ResponseWriter& w, http::Request& r) { return y->Signout(w, r); };
    h.HasJoined = [y](http::ResponseWriter& w, http::Request& r) { return y->HasJoined(w, r); };
    h.LookupProfiles = [y](http::ResponseWriter& w, http::Request& r) {
      return y->LookupProfiles(w, r);
    };
    h.Auth = api::AuthMiddleware(cpu_);
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    router_ = server::NewRouter(h, std::make_shared<const http::LineWriter>(devNull, false));
    server_ = std::make_unique<http::Server>(io_, "127.0.0.1:0", router_.Build());
    if (auto r = server_->Listen(); !r) throw std::runtime_error(r.error().Text());
    served_ = boost::asio::co_spawn(io_, server_->Serve(), boost::asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Stack() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    boost::asio::co_spawn(io_, server_->Shutdown(deadline), boost::asio::use_future).wait();
    served_.wait();
    boost::asio::co_spawn(io_, pool_->Close(), boost::asio::use_future).wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    cpu_.join();
    blocking_.join();
  }

  unsigned short Port() const { return server_->Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  std::string domain_;
  boost::asio::io_context io_{4};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool cpu_{4};
  boost::asio::thread_pool blocking_{8};
  std::shared_ptr<pg::Pool> pool_;
  std::optional<database::UserRepository> repo_;
  std::optional<database::SessionRepository> sessionRepo_;
  std::optional<core::AuthService> auth_;
  std::optional<core::ProfileService> profiles_;
  std::optional<core::SessionService> sessions_;
  std::optional<api::AuthHandler> authHandler_;
  std::optional<api::ProfileHandler> profileHandler_;
  std::optional<api::YggdrasilHandler> yggdrasilHandler_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::future<base::Result<void>> served_;
  std::vector<std::thread> threads_;
};

// One request on a fresh connection; `headers` are extra header lines, each ending in CRLF.
inline httptest::Response request(unsigned short port, std::string_view method,
                                  std::string_view target, std::string_view body = {},
                                  std::string_view headers = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += headers;
  req += "\r\n";
  req += body;
  auto r = httptest::Fetch(port, req);
  if (!r)
    throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *r;
}

}  // namespace gameauthtest
