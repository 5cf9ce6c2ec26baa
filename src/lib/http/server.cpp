#include "lib/http/server.h"

#include <sys/resource.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/time.h"
#include "lib/http/recoverer.h"
#include "lib/http/request.h"
#include "lib/http/request_log.h"
#include "lib/http/response.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto noThrow = net::as_tuple(net::use_awaitable);
// A body the handler left unread is skipped up to this size to keep the connection; beyond it
// the connection closes.
constexpr std::size_t drainLimit = 256 * 1024;
// A connection waiting for a request reads into this much at first: any ordinary header fits, and
// a connection that sends nothing or stalls holds no more. Reads grow by readChunk when more comes.
constexpr std::size_t firstRead = 4 * 1024;
constexpr std::size_t readChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

class Connection;

}  // namespace

struct Server::State {
  State(net::io_context& io, std::string address, Handler root,
        std::vector<net::io_context*> contexts, ServerLimits limits)
      : Io(io),
        Address(std::move(address)),
        Root(std::move(root)),
        Acceptor(net::make_strand(io)),
        Contexts(std::move(contexts)),
        Limits(limits) {}

  // Where the next connection runs: a context of its own thread in turn, else a strand.
  net::any_io_executor NextExecutor() {
    if (Contexts.empty()) return net::make_strand(Io);
    return Contexts[NextContext++ % Contexts.size()]->get_executor();
  }

  net::io_context& Io;
  std::string Address;
  Handler Root;
  tcp::acceptor Acceptor;
  std::vector<net::io_context*> Contexts;
  const ServerLimits Limits;
  std::size_t MaxConnections = 0;  // resolved by Listen
  std::size_t NextContext = 0;     // used on the acceptor's strand only
  std::atomic<bool> Closing{false};
  std::atomic<bool> Forced{false};
  std::mutex Mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> Connections;
  std::size_t Evicting = 0;  // connections told to close to make room, not gone yet (under Mutex)
};

namespace {

std::string errorText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", kept per thread for the current second.
std::string_view httpDate() {
  struct Cache {
    std::time_t Second = -1;
    char Text[40];
    std::size_t Size = 0;
  };
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.Second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(cache.Text, sizeof cache.Text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.Size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.Second = now;
  }
  return {cache.Text, cache.Size};
}

void appendStatusLine(std::string& out, unsigned version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[4];
  auto r = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, r.ptr);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    out += "status code ";
    out.append(digits, r.ptr);
  } else {
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Beast keeps a header field in at most 64 KiB and throws beyond that; such a field is answered
// like any other header that is too large.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    constexpr std::size_t maxPart = 65535 - 2;
    if (nameString.size() > maxPart || value.size() > maxPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

// What went wrong with a request's framing (RFC 9112, 6.1 and 6.3): 0 when nothing did, else the
// status to answer before closing. A body whose length two parties could read differently is
// the stuff of request smuggling, so only the one coding this server decodes is taken: chunked,
// alone, last, and without a Content-Length beside it.
int framingProblem(const Fields& headers, unsigned version) {
  auto [first, last] = headers.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return 0;
  if (version == 10) return 400;  // HTTP/1.0 has no transfer codings
  if (headers.count(bhttp::field::content_length) > 0) return 400;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (beast::iequals(codings[i], "chunked")) return 400;  // chunked twice
  return codings.size() > 1 ? 501 : 0;  // another coding under it, which nothing here decodes
}

class Connection final : public std::enable_shared_from_this<Connection>, public BodySource {
 public:
  Connection(std::shared_ptr<Server::State> server, tcp::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        rate_(server_->Limits),
        started_(Clock::now()) {
    waitingSince_.store(started_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  static net::awaitable<void> Run(std::shared_ptr<Connection> self) {
    try {
      co_await self->serve();
    } catch (...) {
      // Nothing below is meant to throw; if it does, this connection ends and no other.
      LineWriter(2, false).WriteLine(PanicReport(std::current_exception()));
    }
    self->stopWatch();
    self->stopTimer();
    error_code ec;
    self->socket_.close(ec);
    self->leave();
  }

  // Counts a new connection in, making room at the cap: false when there is none to make.
  static bool Admit(Server::State& server, const std::shared_ptr<Connection>& conn);

  // On the connection's strand, when the server shuts down.
  void OnShutdown() {
    if (idle_) {
      error_code ec;
      socket_.cancel(ec);
    }
  }

  // On the connection's strand, when the shutdown deadline has passed: the request still running
  // is cut off unanswered. Its context is cancelled so that it lets go of what it holds, and the
  // connection is closed so that nothing it writes from now on reaches the client.
  void OnForcedShutdown() {
    req_.Finish();
    error_code ec;
    socket_.close(ec);
  }

  // On the connection's strand, when the cap chose it to make room. A connection whose header
  // completed meanwhile is left alone.
  void OnEvicted() {
    if (waitingSince_.load(std::memory_order_relaxed) != 0) {
      error_code ec;
      socket_.cancel(ec);
      return;
    }
    std::lock_guard lock(server_->Mutex);
    if (evicted_) {
      evicted_ = false;
      --server_->Evicting;
    }
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }

  net::awaitable<base::Result<std::size_t>> ReadBody(std::span<char> buf) override;
  void WatchClient(const base::Context& ctx) override;

 private:
  enum class HeaderOutcome { Complete, Closed, TooLarge, BadVersion, Malformed };
  // What the deadline means: the wait for a request header, or for body bytes.
  enum class Waiting { Nothing, Header, Body };

  void leave() {
    std::lock_guard lock(server_->Mutex);
    server_->Connections.erase(this);
    if (evicted_) --server_->Evicting;
  }

  net::awaitable<void> serve();
  net::awaitable<HeaderOutcome> readHeader(bool first);
  net::awaitable<bool> serveRequest();
  net::awaitable<void> writeRaw(std::string_view status, bool lingerAfter);
  net::awaitable<void> lingeringClose();
  net::awaitable<bool> drainBody();
  net::awaitable<bool> writeResponse(bool keepAlive);
  base::Result<std::size_t> failBody(base::Error e);

  void waitForHeader(Clock::time_point now, Clock::time_point deadline);
  void stopWaiting();
  void setDeadline(Clock::time_point t);
  void arm(Clock::time_point t);
  void onTimer(const error_code& ec, std::uint64_t generation);
  void stopTimer();

  void startWatch();
  void onPeek(const error_code& ec, std::size_t n, std::uint64_t generation);
  void stopWatch();

  std::shared_ptr<Server::State> server_;
  tcp::socket socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request req_;
  ResponseWriter w_;
  std::string head_;
  unsigned version_ = 11;
  bool idle_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<base::Error> bodyError_;

  // One timer serves every deadline. Moving a deadline later only notes it; the timer, when it
  // fires early, sets itself again. So a kept-alive connection costs no timer operation per
  // request.
  net::steady_timer timer_;
  Waiting waiting_ = Waiting::Nothing;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool armed_ = false;
  bool timerStopped_ = false;
  std::uint64_t timerGeneration_ = 0;
  BodyRateMeter rate_;
  Clock::time_point bodyWaitStart_;
  bool bodyTooSlow_ = false;

  Clock::time_point started_;
  // Since when the connection waits for a request header (steady clock ticks), 0 while it does
  // not: read by the acceptor to choose whom to close at the cap.
  std::atomic<Clock::rep> waitingSince_{0};
  bool evicted_ = false;  // under the server's Mutex

  std::optional<base::Context> watchCtx_;
  bool watching_ = false;
  std::uint64_t watchGeneration_ = 0;
  char watchByte_ = 0;
};

bool Connection::Admit(Server::State& server, const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(server.Mutex);
  if (server.Connections.size() - server.Evicting >= server.MaxConnections) {
    // Those waiting longest for a header go first, a few at a time, so that a flood of new
    // connections at the cap does not scan all of them for each one.
    std::vector<std::pair<Clock::rep, std::shared_ptr<Connection>>> waiting;
    for (auto& [ptr, weak] : server.Connections) {
      if (ptr->evicted_) continue;
      Clock::rep since = ptr->waitingSince_.load(std::memory_order_relaxed);
      if (since == 0) continue;
      if (auto c = weak.lock()) waiting.emplace_back(since, std::move(c));
    }
    if (waiting.empty()) return false;
    std::size_t batch =
        std::min(waiting.size(), std::max<std::size_t>(1, server.MaxConnections / 64));
    std::nth_element(waiting.begin(), waiting.begin() + (batch - 1), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < batch; ++i) {
      auto& c = waiting[i].second;
      c->evicted_ = true;
      ++server.Evicting;
      net::post(c->Executor(), [c] { c->OnEvicted(); });
    }
  }
  server.Connections.emplace(conn.get(), conn);
  return true;
}

void Connection::waitForHeader(Clock::time_point now, Clock::time_point deadline) {
  waitingSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  waiting_ = Waiting::Header;
  setDeadline(deadline);
}

void Connection::stopWaiting() {
  waitingSince_.store(0, std::memory_order_relaxed);
  waiting_ = Waiting::Nothing;
  deadline_ = Clock::time_point::max();
}

void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  if (armed_ && armedFor_ <= t) return;
  arm(t);
}

void Connection::arm(Clock::time_point t) {
  if (timerStopped_) return;
  armed_ = true;
  armedFor_ = t;
  std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    self->onTimer(ec, generation);
  });
}

void Connection::onTimer(const error_code& ec, std::uint64_t generation) {
  if (generation != timerGeneration_ || timerStopped_) return;  // set again, or the end
  (void)ec;
  armed_ = false;
  if (waiting_ == Waiting::Nothing) return;
  auto now = Clock::now();
  if (now < deadline_) {
    arm(deadline_);
    return;
  }
  if (waiting_ == Waiting::Body) {
    if (rate_.Add(now - bodyWaitStart_, 0)) {
      bodyWaitStart_ = now;
      setDeadline(now + rate_.Left());
      return;
    }
    bodyTooSlow_ = true;
  }
  // The read waiting for the header or the body ends with operation_aborted.
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::stopTimer() {
  timerStopped_ = true;
  ++timerGeneration_;
  timer_.cancel();
}

net::awaitable<void> Connection::serve() {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown:0") : formatEndpoint(ep);
  socket_.set_option(tcp::no_delay(true), ec);
  const ServerLimits& limits = server_->Limits;

  // The first request's header is due within HeaderTimeout of the connection's start.
  waitForHeader(started_, started_ + limits.HeaderTimeout);
  for (bool first = true;; first = false) {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits.MaxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    auto outcome = co_await readHeader(first);
    stopWaiting();
    switch (outcome) {
      case HeaderOutcome::Complete:
        break;
      case HeaderOutcome::Closed:
        co_return;
      case HeaderOutcome::TooLarge:
        co_await writeRaw("431 Request Header Fields Too Large", true);
        co_return;
      case HeaderOutcome::BadVersion:
        co_await writeRaw("505 HTTP Version Not Supported", true);
        co_return;
      case HeaderOutcome::Malformed:
        co_await writeRaw("400 Bad Request", true);
        co_return;
    }
    if (!co_await serveRequest()) co_return;
    // A connection between requests keeps little memory: what a large request grew goes back.
    if (buffer_.capacity() > readChunk && buffer_.size() <= firstRead) buffer_.shrink_to_fit();
    auto now = Clock::now();
    waitForHeader(now, now + limits.IdleTimeout);
  }
}

// Parses the header from what is buffered, reading more while it is incomplete. A kept-alive
// connection waits up to IdleTimeout for a request to begin; once its first bytes are here and
// the header needs more, the rest is due within HeaderTimeout.
net::awaitable<Connection::HeaderOutcome> Connection::readHeader(bool first) {
  bool begun = buffer_.size() > 0;
  bool headerClock = first;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) co_return HeaderOutcome::Complete;
      if (ec == bhttp::error::header_limit) co_return HeaderOutcome::TooLarge;
      if (ec == bhttp::error::bad_version) co_return HeaderOutcome::BadVersion;
      if (ec && ec != bhttp::error::need_more) co_return HeaderOutcome::Malformed;
    }
    std::size_t want = readChunk;
    if (!begun) {
      // Waiting for a request to begin: the state in which shutdown closes the connection.
      idle_ = true;
      if (server_->Closing) co_return HeaderOutcome::Closed;
      want = std::max(firstRead, buffer_.capacity() - buffer_.size());
    } else if (!headerClock) {
      headerClock = true;
      setDeadline(Clock::now() + server_->Limits.HeaderTimeout);
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), noThrow);
    idle_ = false;
    // The client went, or a deadline, the cap or shutdown ended the wait: nothing to answer.
    if (ec) co_return HeaderOutcome::Closed;
    buffer_.commit(n);
    begun = true;
  }
}

net::awaitable<bool> Connection::serveRequest() {
  auto& msg = parser_->get();
  version_ = msg.version() == 10 ? 10 : 11;
  if (version_ == 11 && msg.count(bhttp::field::host) != 1) {
    co_await writeRaw("400 Bad Request", true);
    co_return false;
  }
  if (int status = framingProblem(msg.base(), version_); status != 0) {
    co_await writeRaw(status == 501 ? "501 Not Implemented" : "400 Bad Request", true);
    co_return false;
  }
  req_.Reset();
  w_.Reset();
  bodyError_.reset();
  continueSent_ = false;
  rate_.Reset();
  bodyTooSlow_ = false;
  if (!req_.Init(msg.method_string(), msg.target(), version_, msg.base(), remote_, this)) {
    co_await writeRaw("400 Bad Request", true);
    co_return false;
  }
  expectContinue_ = false;
  if (auto expect = msg[bhttp::field::expect]; !expect.empty() && version_ == 11) {
    if (!beast::iequals(expect, "100-continue")) {
      co_await writeRaw("417 Expectation Failed", true);
      co_return false;
    }
    expectContinue_ = !parser_->is_done();
  }

  std::exception_ptr failure;
  try {
    co_await server_->Root(w_, req_);
  } catch (...) {
    failure = std::current_exception();
  }
  stopWatch();
  req_.Finish();
  if (failure) {
    LineWriter(2, false).WriteLine(PanicReport(failure));
    if (w_.Status() == 0) w_.WriteHeader(500);
  }

  bool keepAlive = msg.keep_alive() && !server_->Closing && !bodyError_ && !failure;
  if (hasToken(w_.Header()[bhttp::field::connection], "close")) keepAlive = false;
  // A client that waits for "100 Continue" may or may not send the body now: the connection
  // cannot be reused safely.
  if (!parser_->is_done() && expectContinue_ && !continueSent_) keepAlive = false;

  if (!co_await writeResponse(keepAlive)) co_return false;
  if (keepAlive && !parser_->is_done()) keepAlive = co_await drainBody();
  if (!keepAlive && !parser_->is_done()) co_await lingeringClose();
  co_return keepAlive;
}

net::awaitable<bool> Connection::writeResponse(bool keepAlive) {
  int status = w_.Status() == 0 ? 200 : w_.Status();
  std::string_view body = w_.Body();
  bool bodyAllowed = BodyAllowed(status);
  head_.clear();
  head_ += w_.Interim();
  appendStatusLine(head_, version_, status);
  bool hasType = false, hasDate = false;
  for (auto& f : w_.Header()) {
    switch (f.name()) {
      case bhttp::field::content_length:
      case bhttp::field::transfer_encoding:
      case bhttp::field::connection:
        continue;
      case bhttp::field::content_type:
        hasType = true;
        break;
      case bhttp::field::date:
        hasDate = true;
        break;
      default:
        break;
    }
    auto name = f.name_string();
    auto value = f.value();
    head_.append(name.data(), name.size());
    head_ += ": ";
    head_.append(value.data(), value.size());
    head_ += "\r\n";
  }
  if (!hasType && bodyAllowed && !body.empty()) {
    head_ += "Content-Type: ";
    head_ += DetectContentType(body);
    head_ += "\r\n";
  }
  if (bodyAllowed) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, body.size());
    head_ += "Content-Length: ";
    head_.append(digits, r.ptr);
    head_ += "\r\n";
  }
  if (!hasDate) {
    head_ += "Date: ";
    head_ += httpDate();
    head_ += "\r\n";
  }
  if (!keepAlive)
    head_ += "Connection: close\r\n";
  else if (version_ == 10)
    head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";

  if (req_.Method() == "HEAD" || !bodyAllowed) body = {};
  std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                           net::buffer(body.data(), body.size())};
  auto [ec, n] = co_await net::async_write(socket_, buffers, noThrow);
  (void)n;
  co_return !ec;
}

net::awaitable<void> Connection::writeRaw(std::string_view status, bool lingerAfter) {
  head_ = "HTTP/1.1 ";
  head_ += status;
  head_ += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  head_ += std::to_string(status.size());
  head_ += "\r\nConnection: close\r\n\r\n";
  head_ += status;
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(head_), noThrow);
  (void)n;
  if (!ec && lingerAfter) co_await lingeringClose();
}

// Closing a socket with unread input makes the kernel reset the connection, and the client may
// then lose the answer it has not read yet. So the sending side is shut first and the input is
// read away for a moment.
net::awaitable<void> Connection::lingeringClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  net::steady_timer timer(socket_.get_executor());
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([this, self = shared_from_this()](const error_code& tec) {
    if (!tec) {
      error_code ignored;
      socket_.cancel(ignored);
    }
  });
  buffer_.clear();
  std::size_t total = 0;
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(readChunk), noThrow);
    if (rec) break;
    total += n;
    if (total > drainLimit) break;
  }
  timer.cancel();
}

net::awaitable<bool> Connection::drainBody() {
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (!parser_->is_done()) {
    if (total > drainLimit) co_return false;
    auto n = co_await ReadBody(scratch);
    if (!n) co_return false;
    total += *n;
  }
  co_return true;
}

base::Result<std::size_t> Connection::failBody(base::Error e) {
  bodyError_ = std::move(e);
  return base::Fail(*bodyError_);
}

net::awaitable<base::Result<std::size_t>> Connection::ReadBody(std::span<char> buf) {
  if (bodyError_) co_return base::Fail(*bodyError_);
  if (parser_->is_done() || buf.empty()) co_return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await net::async_write(socket_, net::buffer(line.data(), line.size()), noThrow);
    (void)n;
    if (ec) co_return failBody(base::Error("http: " + ec.message()));
  }
  const ServerLimits& limits = server_->Limits;
  parser_->eager(true);
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    error_code ec = bhttp::error::need_more;
    std::size_t used = 0;
    if (buffer_.size() > 0) {
      ec = {};
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
    }
    std::size_t got = buf.size() - parser_->get().body().size;
    if (ec && ec != bhttp::error::need_more)
      co_return failBody(base::Error("http: " + ec.message()));
    if (parser_->is_done()) {
      startWatch();
      co_return got;
    }
    if (got > 0) co_return got;
    if (!ec && used > 0) continue;  // a chunk's framing went by: parse on

    // What is buffered is part of a chunk-size line or of the trailers: their length is bounded.
    if (buffer_.size() >= limits.MaxChunkFramingBytes)
      co_return failBody(base::Error(fmt::format(
          "http: chunk size line or trailer section over {} bytes", limits.MaxChunkFramingBytes)));
    bool metered = rate_.Enabled();
    if (metered) {
      bodyWaitStart_ = Clock::now();
      waiting_ = Waiting::Body;
      setDeadline(bodyWaitStart_ + rate_.Left());
    }
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(readChunk), noThrow);
    if (metered) {
      auto now = Clock::now();
      waiting_ = Waiting::Nothing;
      deadline_ = Clock::time_point::max();
      if (!rec && !rate_.Add(now - bodyWaitStart_, n)) bodyTooSlow_ = true;
    }
    if (!rec) buffer_.commit(n);
    if (bodyTooSlow_) {
      // What the client still sends is not read: the connection closes after the answer.
      co_return failBody(base::Error(
          fmt::format("http: request body arrived slower than {} bytes a second over {}",
                      limits.MinBodyRate, base::FormatDuration(limits.BodyRateWindow))));
    }
    if (rec) {
      bool cut = rec == net::error::eof || rec == net::error::connection_reset;
      if (cut && watchCtx_) watchCtx_->Cancel();
      co_return failBody(
          base::Error(cut ? std::string("unexpected EOF") : "http: " + rec.message()));
    }
  }
}

void Connection::WatchClient(const base::Context& ctx) {
  if (server_->Forced) ctx.Cancel();
  watchCtx_ = ctx;
  if (parser_ && parser_->is_done()) startWatch();
}

// While the handler runs with its body read, the client has nothing more to send before the
// answer; readability then means it went away (or pipelined its next request). The watch is a
// one-byte peek. Asio tries it at once, which also sees a client that went before the watch
// began, and queued, it needs no change to the socket's registration (a wait for readability
// re-arms it with a system call each time).
void Connection::startWatch() {
  if (watching_ || !watchCtx_) return;
  watching_ = true;
  std::uint64_t generation = ++watchGeneration_;
  socket_.async_receive(
      net::buffer(&watchByte_, 1), tcp::socket::message_peek,
      [self = shared_from_this(), generation](const error_code& ec, std::size_t n) {
        self->onPeek(ec, n, generation);
      });
}

void Connection::onPeek(const error_code& ec, std::size_t n, std::uint64_t generation) {
  if (generation != watchGeneration_ || !watching_) return;
  watching_ = false;
  if (!watchCtx_ || ec == net::error::operation_aborted) return;
  // n > 0: the next request is arriving; the client is still there.
  if (ec || n == 0) watchCtx_->Cancel();
}

void Connection::stopWatch() {
  if (watching_) {
    watching_ = false;
    ++watchGeneration_;
    error_code ec;
    socket_.cancel(ec);
  }
  watchCtx_.reset();
}

struct ListenAddress {
  std::string Host;
  unsigned short Port = 0;
};

std::optional<ListenAddress> splitAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ListenAddress out;
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  out.Host = host;
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535)
    return std::nullopt;
  out.Port = static_cast<unsigned short>(value);
  return out;
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec.value() == ENFILE || ec == net::error::interrupted;
}

}  // namespace

std::size_t DefaultMaxConnections(std::uint64_t descriptorLimit) {
  std::uint64_t share = descriptorLimit - descriptorLimit / 4;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(share, MaxConnectionsCeiling)));
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

bool BodyRateMeter::Add(std::chrono::nanoseconds waited, std::size_t bytes) {
  if (!Enabled()) return true;
  waited_ += waited;
  bytes_ += bytes;
  if (waited_ < window_) return true;
  // bytes / seconds waited >= rate, without the division.
  bool enough = static_cast<long double>(bytes_) * 1e9L >=
                static_cast<long double>(rate_) * static_cast<long double>(waited_.count());
  Reset();
  return enough;
}

Server::Server(net::io_context& io, std::string address, Handler handler,
               std::vector<net::io_context*> connectionContexts, ServerLimits limits)
    : state_(std::make_shared<State>(io, std::move(address), std::move(handler),
                                     std::move(connectionContexts), limits)) {}

Server::~Server() {
  error_code ec;
  state_->Acceptor.close(ec);
}

base::Result<void> Server::Listen() {
  auto& a = state_->Acceptor;
  std::string prefix = "listen tcp " + state_->Address + ": ";
  auto parsed = splitAddress(state_->Address);
  if (!parsed)
    return base::Fail(prefix + "address " + state_->Address + ": missing port in address");
  std::vector<tcp::endpoint> candidates;
  if (parsed->Host.empty()) {
    candidates = {tcp::endpoint(net::ip::address_v6::any(), parsed->Port),
                  tcp::endpoint(net::ip::address_v4::any(), parsed->Port)};
  } else {
    std::string host = parsed->Host == "localhost" ? std::string("127.0.0.1") : parsed->Host;
    error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec) return base::Fail(prefix + "lookup " + parsed->Host + ": no such host");
    candidates = {tcp::endpoint(addr, parsed->Port)};
  }
  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    a.open(ep.protocol(), ec);
    // No IPv6 on this machine: all addresses means all IPv4 addresses.
    if (ec && i + 1 < candidates.size()) continue;
    if (ec) return base::Fail(prefix + "socket: " + errorText(ec));
    break;
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.local_endpoint(ec).protocol() == tcp::v6() && parsed->Host.empty())
    a.set_option(net::ip::v6_only(false), ec);
  tcp::endpoint bindTo = candidates.front();
  if (parsed->Host.empty() && a.local_endpoint(ec).protocol() == tcp::v4()) bindTo = candidates[1];
  a.bind(bindTo, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return base::Fail(prefix + "bind: " + errorText(ec));
  }
  state_->MaxConnections = state_->Limits.MaxConnections;
  if (state_->MaxConnections == 0) {
    rlimit lim{};
    std::uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    state_->MaxConnections = DefaultMaxConnections(soft);
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return base::Fail(prefix + "listen: " + errorText(ec));
  }
  return {};
}

unsigned short Server::Port() const {
  error_code ec;
  return state_->Acceptor.local_endpoint(ec).port();
}

namespace {

// Runs on the acceptor's strand, where Shutdown closes the acceptor.
net::awaitable<base::Result<void>> acceptLoop(std::shared_ptr<Server::State> state) {
  std::chrono::milliseconds backoff{0};
  while (!state->Closing) {
    auto [ec, socket] = co_await state->Acceptor.async_accept(state->NextExecutor(), noThrow);
    if (ec) {
      if (state->Closing) break;
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or memory for a moment: try again a little later.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        net::steady_timer t(state->Acceptor.get_executor(), backoff);
        co_await t.async_wait(noThrow);
        continue;
      }
      co_return base::Fail("accept tcp " + state->Address + ": " + errorText(ec));
    }
    backoff = {};
    auto conn = std::make_shared<Connection>(state, std::move(socket));
    // At the cap with every connection busy, the newcomer is turned away (closed unread).
    if (!Connection::Admit(*state, conn)) continue;
    net::co_spawn(conn->Executor(), Connection::Run(conn), net::detached);
  }
  co_return base::Fail(ErrServerClosed);
}

}  // namespace

net::awaitable<base::Result<void>> Server::Serve() {
  auto loop = acceptLoop(state_);
  co_return co_await net::co_spawn(state_->Acceptor.get_executor(), std::move(loop),
                                   net::use_awaitable);
}

net::awaitable<base::Result<void>> Server::ListenAndServe() {
  if (auto r = Listen(); !r) co_return r;
  co_return co_await Serve();
}

net::awaitable<base::Result<void>> Server::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  state->Closing = true;
  net::post(state->Acceptor.get_executor(), [state] {
    error_code ec;
    state->Acceptor.close(ec);
  });
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(state->Mutex);
      for (auto& [ptr, weak] : state->Connections)
        if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    if (live.empty()) co_return base::Result<void>{};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      state->Forced = true;
      for (auto& c : live) net::post(c->Executor(), [c] { c->OnForcedShutdown(); });
      co_return base::Fail(ErrShutdownDeadline);
    }
    // Connections that became idle since the last round are closed too.
    for (auto& c : live) net::post(c->Executor(), [c] { c->OnShutdown(); });
    live.clear();
    timer.expires_at(std::min(deadline, now + std::chrono::milliseconds(10)));
    co_await timer.async_wait(noThrow);
  }
}

}  // namespace http
