#pragma once

// Helpers for tests of HTTP handlers and of the server: calling a handler directly, a server on an
// ephemeral loopback port, and a raw client that reads answers with a time bound so that no test
// can hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/handler.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "lib/http/server.h"

namespace httptest {

// Runs an awaitable to completion on a private io_context and returns its result.
template <class T>
T RunSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}
inline void RunSync(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  f.get();
}

struct Answer {
  int Status = 0;  // as recorded by the writer: 0 when the handler sent none
  http::Fields Headers;
  std::string Body;
};

// Calls `h` with a request made from the arguments, outside any server.
inline Answer Call(const http::Handler& h, std::string_view method, std::string_view target,
                   std::string body = {}, http::Fields headers = {}) {
  auto req = http::Request::Make(method, target, std::move(body), std::move(headers));
  http::ResponseWriter w;
  RunSync(h(w, *req));
  Answer a;
  a.Status = w.Status();
  a.Headers = w.Header();
  a.Body = std::string(w.Body());
  return a;
}

// An http::Server with `handler` on 127.0.0.1 and a free port, run by its own threads: `threads`
// on one context with a strand per connection, or, with `connectionContexts`, connections spread
// over that many contexts of one thread each (as the service runs them). `limits` are the
// server's (small ones let tests reach them without waiting long).
class TestServer {
 public:
  explicit TestServer(http::Handler handler, int threads = 4, int connectionContexts = 0,
                      http::ServerLimits limits = {})
      : work_(io_.get_executor()),
        contexts_(makeContexts(connectionContexts)),
        server_(io_, "127.0.0.1:0", std::move(handler), pointers(contexts_), limits) {
    if (auto r = server_.Listen(); !r) throw std::runtime_error(r.error().Text());
    served_ = boost::asio::co_spawn(io_, server_.Serve(), boost::asio::use_future);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    for (auto& c : contexts_)
      threads_.emplace_back([ctx = c.get()] {
        auto keep = boost::asio::make_work_guard(*ctx);
        ctx->run();
      });
  }
  ~TestServer() {
    if (!shutDown_) (void)Shutdown(std::chrono::seconds(5));
    work_.reset();
    io_.stop();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short Port() const { return server_.Port(); }
  boost::asio::io_context& Io() { return io_; }

  base::Result<void> Shutdown(std::chrono::milliseconds within) {
    shutDown_ = true;
    auto deadline = std::chrono::steady_clock::now() + within;
    auto f = boost::asio::co_spawn(io_, server_.Shutdown(deadline), boost::asio::use_future);
    auto r = f.get();
    served_.wait();
    return r;
  }
  // What Serve returned (after Shutdown: ErrServerClosed).
  base::Result<void> ServeResult() { return served_.get(); }

 private:
  static std::vector<std::unique_ptr<boost::asio::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<boost::asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<boost::asio::io_context>(1));
    return out;
  }
  static std::vector<boost::asio::io_context*> pointers(
      const std::vector<std::unique_ptr<boost::asio::io_context>>& v) {
    std::vector<boost::asio::io_context*> out;
    for (auto& c : v) out.push_back(c.get());
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  http::Server server_;
  std::future<base::Result<void>> served_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

struct Response {
  int Status = 0;
  unsigned Version = 11;
  http::Fields Headers;
  std::string Body;
  bool KeepAlive = true;
  std::string_view Header(std::string_view name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string_view{} : std::string_view(it->value());
  }
  std::size_t Count(std::string_view name) const { return Headers.count(name); }
};

// A plain TCP client on POSIX sockets. Every read, and every send the server does not take in,
// waits at most `timeout`, so a server that fails to answer fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server closed the connection (or took nothing in for the time-out).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset, as a client that vanishes does.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  // The next answer (an interim 100 counts as one); nullopt on close, time-out or garbage.
  std::optional<Response> Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(boost::none);
    p.header_limit(8u << 20);
    p.skip(head);
    p.eager(true);
    bool started = false;
    for (;;) {
      if (!buf_.empty()) {
        started = true;
        boost::system::error_code ec;
        std::size_t n = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (ec && ec != boost::beast::http::error::need_more) return std::nullopt;
        if (p.is_done()) return finish(p);
        if (n > 0 && !buf_.empty()) continue;
      }
      if (!fill()) {
        if (!started) return std::nullopt;
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) return finish(p);
        return std::nullopt;
      }
    }
  }

  // True when the server closes the connection (end of stream or reset) before the time-out;
  // whatever arrives before is kept for Read.
  bool WaitClosed() {
    for (;;) {
      int r = waitReadable();
      if (r <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::string& Pending() { return buf_; }

 private:
  int waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout_.count()));
  }
  bool fill() {
    if (waitReadable() <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  template <class Parser>
  Response finish(Parser& p) {
    auto& m = p.get();
    Response r;
    r.Status = static_cast<int>(m.result_int());
    r.Version = m.version();
    r.Headers = m.base();
    r.Body = m.body();
    r.KeepAlive = m.keep_alive();
    return r;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Response> Fetch(unsigned short port, std::string_view request,
                                     bool head = false) {
  RawClient c(port);
  if (!c.Send(request)) return std::nullopt;
  return c.Read(head);
}

// One request on a fresh connection: the request line, Host, `headers` ("Name: value" lines
// without CRLF), a Content-Length for a body, and Connection: close. Throws when the request
// cannot be sent or no answer comes.
inline Response Exchange(unsigned short port, std::string_view method, std::string_view target,
                         const std::optional<std::string>& body = std::nullopt,
                         const std::vector<std::string>& headers = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (body) req += *body;
  RawClient c(port, std::chrono::seconds(60));
  if (!c.Send(req)) throw std::runtime_error("could not send " + std::string(target));
  auto resp = c.Read(method == "HEAD");
  if (!resp)
    throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *resp;
}

inline std::string Get(std::string_view target, std::string_view extra = {}) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: test\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace httptest
