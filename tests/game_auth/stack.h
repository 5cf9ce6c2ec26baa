#pragma once

// The game-authentication endpoints as the service wires them (its App on the test database),
// served on a loopback port of their own; signing keys made with the openssl command; multipart
// bodies; web access tokens.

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

#include "http/support.h"
#include "lib/crypto/jwt.h"
#include "support/app.h"

namespace gameauthtest {

namespace fs = std::filesystem;

inline constexpr std::string_view kJwtSecret = "game auth test secret";
inline constexpr std::string_view kDomain = "textures.example:8443";

// The profile id the tests give their first user, in both of the protocol's forms.
inline constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kHex = "0f8fad5bd9cb469fa16570867728950e";

// The protocol's refusals of a login and of a token, as bodies.
inline const std::string kLoginRefusal =
    R"({"error":"ForbiddenOperationException","errorMessage":"Invalid credentials. Invalid username or password."})"
    "\n";
inline const std::string kTokenRefusal =
    R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})"
    "\n";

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

// The settings of a Stack: the test database, a signing key, the domain of texture URLs, the
// server name of the API root, web access tokens under kJwtSecret; the rest as
// testsupport::AppConfig makes it.
inline server::Config stackConfig(const std::string& dbUrl, const fs::path& keyFile = keys().Pkcs8,
                                  std::string domain = std::string(kDomain),
                                  std::string platformName = {}) {
  server::Config c = testsupport::AppConfig(dbUrl);
  c.RSAPrivateKeyPath = keyFile.string();
  c.AppDomain = std::move(domain);
  c.PlatformName = std::move(platformName);
  c.JWTSecretKey = std::string(kJwtSecret);
  return c;
}

// The service's App with these settings, on 127.0.0.1 and a free port of its own; it does not
// poll.
class Stack {
 public:
  // `requestLog`, when given, takes the request log.
  explicit Stack(server::Config config,
                 std::shared_ptr<const http::LineWriter> requestLog = nullptr)
      : app_(std::move(config), options(std::move(requestLog)), testsupport::Reach::AtFirstUse, 4) {
  }
  explicit Stack(const std::string& dbUrl, const fs::path& keyFile = keys().Pkcs8,
                 std::string domain = std::string(kDomain), std::string platformName = {})
      : Stack(stackConfig(dbUrl, keyFile, std::move(domain), std::move(platformName))) {}

  unsigned short Port() const { return app_.Port(); }
  std::string Base() const { return app_.Base(); }

 private:
  static server::AppOptions options(std::shared_ptr<const http::LineWriter> requestLog) {
    server::AppOptions o = testsupport::Quiet();
    o.RequestLog = std::move(requestLog);
    return o;
  }

  testsupport::RunningApp app_;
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
