#include "lib/pg/conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "lib/base/offload.h"
#include "lib/pg/codec.h"
#include "lib/pg/errors.h"

namespace pg::detail {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Wait = asio::posix::stream_descriptor::wait_type;

namespace {

// Enough for any fixed set of statements; a program that builds statement texts at run time
// starts over instead of growing without bound.
constexpr std::size_t kMaxStatements = 1024;
// COPY data goes out in pieces of about this size, so memory stays bounded for any row count.
constexpr std::size_t kCopyChunk = 64 * 1024;

constexpr const char* kDeallocateAll = R"sql(DEALLOCATE ALL)sql";
// See copyStatements; the names go in quoted.
constexpr std::string_view kDescribeColumns = R"sql(SELECT {} FROM {})sql";
constexpr std::string_view kCopyIn = R"sql(COPY {} ({}) FROM STDIN (FORMAT binary))sql";

std::string trimmed(const char* s) {
  std::string t = s != nullptr ? s : "";
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// "ERROR: message (SQLSTATE 23505)", as the server reported it, with the code and the constraint
// it names kept reachable (see SqlState and ConstraintName).
base::Error serverError(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (code == nullptr || primary == nullptr) {
    std::string text = trimmed(PQresultErrorMessage(r));
    return base::Error(text.empty() ? "unknown database failure" : text);
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  std::string codeText = fmt::format("{}{}", kCodePrefix, code);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  base::Error codeNode =
      constraint != nullptr
          ? base::Error::WithCause(std::move(codeText),
                                   base::Error(fmt::format("{}{}", kConstraintPrefix, constraint)))
          : base::Error(std::move(codeText));
  return base::Error::WithCause(
      fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR", primary, code),
      codeNode);
}

// libpq leaves connect_timeout to callers of its non-blocking connect. As in its blocking
// connect, values below 2 seconds mean 2.
int connectTimeout(PGconn* c) {
  int secs = 0;
  PQconninfoOption* opts = PQconninfo(c);
  for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
      std::string_view v = o->val;
      std::from_chars(v.data(), v.data() + v.size(), secs);
    }
  }
  PQconninfoFree(opts);
  return secs <= 0 ? 0 : std::max(secs, 2);
}

struct ConnectWait {
  explicit ConnectWait(const asio::any_io_executor& ex) : Socket(ex), Timer(ex) {}
  ~ConnectWait() {
    // The descriptor belongs to libpq.
    if (Socket.is_open()) Socket.release();
  }
  asio::posix::stream_descriptor Socket;
  asio::steady_timer Timer;
  bool TimedOut = false;
};

const base::Error ErrSocketWatch{"cannot watch the connection's socket"};

base::Result<std::string> quoteIdent(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return base::Fail("invalid identifier");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The COPY of `rows` into `table`, and the query whose description gives the columns' types (it
// is cached like any statement, so each row is encoded exactly as the server expects it).
struct CopyStatements {
  std::string Describe, Copy;
};

base::Result<CopyStatements> copyStatements(std::string_view table, const CopyRows& rows) {
  if (rows.Columns() == 0) return base::Fail("COPY needs at least one column");
  if (rows.Mismatch())
    return base::Fail(
        base::Error(fmt::format("every COPY row must have {} fields", rows.Columns())));
  auto quotedTable = quoteIdent(table);
  if (!quotedTable) return base::Fail(quotedTable.error());
  std::string list;
  for (std::string_view c : rows.ColumnNames()) {
    auto q = quoteIdent(c);
    if (!q) return base::Fail(q.error());
    if (!list.empty()) list += ", ";
    list += *q;
  }
  return CopyStatements{fmt::format(kDescribeColumns, list, *quotedTable),
                        fmt::format(kCopyIn, *quotedTable, list)};
}

template <class T>
void appendBig(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out += static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace

// --- Canceller ---

Canceller::~Canceller() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

std::uint64_t Canceller::Begin() {
  std::lock_guard lock(mutex_);
  active_ = ++next_;
  requested_ = false;
  return active_;
}

void Canceller::Request(std::uint64_t op) {
  {
    std::lock_guard lock(mutex_);
    if (op != active_ || requested_ || cancel_ == nullptr) return;
    requested_ = true;
    ++inFlight_;
  }
  asio::post(blocking_, [self = shared_from_this()] {
    // A request that cannot be delivered leaves the statement to finish on its own.
    char err[256];
    PQcancel(self->cancel_, err, sizeof err);
    Parked waiter;
    {
      std::lock_guard lock(self->mutex_);
      if (--self->inFlight_ == 0) waiter = std::move(self->delivered_);
    }
    if (waiter) waiter.Resume();
  });
}

Canceller::Outcome Canceller::End() {
  std::lock_guard lock(mutex_);
  Outcome o{requested_, inFlight_ > 0};
  active_ = 0;
  requested_ = false;
  return o;
}

awaitable<void> Canceller::WaitDelivered() {
  auto park = [this](auto handler) {
    std::unique_lock lock(mutex_);
    if (inFlight_ == 0) {
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    delivered_.Park(std::move(handler));
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(park, use_awaitable);
}

// --- Conn ---

Conn::Conn(PGconn* pg, std::shared_ptr<Canceller> canceller)
    : pg_(pg), canceller_(std::move(canceller)) {
  PQsetNoticeReceiver(pg_, &Conn::onNotice, this);
}

Conn::~Conn() {
  Detach();
  PQfinish(pg_);
}

void Conn::Detach() {
  // The descriptor belongs to libpq: only the registration goes.
  if (socket_ && socket_->is_open()) socket_->release();
  socket_.reset();
  socketContext_ = nullptr;
}

bool Conn::attach(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (socket_ && socketContext_ == &context) return true;
  Detach();
  boost::system::error_code ec;
  socket_.emplace(ex);
  socket_->assign(PQsocket(pg_), ec);
  if (ec) {
    socket_.reset();
    broken_ = true;
    return false;
  }
  socketContext_ = &context;
  return true;
}

void Conn::onNotice(void* self, const PGresult* res) {
  // Server messages outside a statement arrive as notices; a FATAL one means the backend is
  // going away (terminated, shut down) and the connection must not be reused.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
    static_cast<Conn*>(self)->broken_ = true;
}

awaitable<base::Result<std::unique_ptr<Conn>>> Conn::Open(asio::thread_pool& blocking,
                                                          const std::string& connString) {
  auto strand = co_await asio::this_coro::executor;
  PGconn* raw = co_await base::Offload(
      blocking, [&connString] { return PQconnectStart(connString.c_str()); });
  if (raw == nullptr) co_return base::Fail("out of memory");
  std::unique_ptr<PGconn, decltype(&PQfinish)> guard(raw, &PQfinish);
  if (PQstatus(raw) == CONNECTION_BAD) co_return base::Fail(trimmed(PQerrorMessage(raw)));

  auto w = std::make_shared<ConnectWait>(strand);
  struct StopTimer {
    std::shared_ptr<ConnectWait> W;
    ~StopTimer() { W->Timer.cancel(); }
  } stopTimer{w};
  if (int secs = connectTimeout(raw); secs > 0) {
    w->Timer.expires_after(std::chrono::seconds(secs));
    // Runs on the same strand as this coroutine.
    w->Timer.async_wait([w](boost::system::error_code ec) {
      if (ec) return;
      w->TimedOut = true;
      boost::system::error_code ignored;
      w->Socket.cancel(ignored);
    });
  }

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) co_return base::Fail(trimmed(PQerrorMessage(raw)));
    if (w->TimedOut) co_return base::Fail("timeout expired");
    // libpq may move to another socket between steps (next address, TLS fallback), so the
    // descriptor is registered afresh for each wait.
    boost::system::error_code ec;
    w->Socket.assign(PQsocket(raw), ec);
    if (ec) co_return base::Fail(ec.message());
    co_await w->Socket.async_wait(
        status == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write,
        asio::redirect_error(use_awaitable, ec));
    w->Socket.release();
    if (w->TimedOut) co_return base::Fail("timeout expired");
    if (ec) co_return base::Fail(ec.message());
    status = co_await base::Offload(blocking, [raw] { return PQconnectPoll(raw); });
  }

  if (PQsetnonblocking(raw, 1) != 0) co_return base::Fail(trimmed(PQerrorMessage(raw)));
  auto canceller = std::make_shared<Canceller>(PQgetCancel(raw), blocking.get_executor());
  std::unique_ptr<Conn> c(new Conn(guard.release(), std::move(canceller)));
  c->Created = c->IdleSince = Clock::now();
  co_return c;
}

bool Conn::Usable() const {
  return !broken_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::InTransaction() const {
  auto s = PQtransactionStatus(pg_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

int Conn::BackendPid() const { return PQbackendPID(pg_); }

bool Conn::Alive() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  pollfd p{PQsocket(pg_), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if (PQconsumeInput(pg_) == 0) return false;
  PQisBusy(pg_);  // parses what arrived, so that a FATAL notice marks the connection
  return !broken_ && PQstatus(pg_) == CONNECTION_OK;
}

base::Error Conn::connError() {
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  std::string text = trimmed(PQerrorMessage(pg_));
  return base::Error(text.empty() ? "connection failure" : text);
}

template <class T>
awaitable<base::Result<T>> Conn::cancellable(const base::Context& ctx,
                                             awaitable<base::Result<T>> statement) {
  if (ctx.Cancelled()) co_return base::Fail(ErrCanceled);
  auto ex = co_await asio::this_coro::executor;
  if (!attach(ex)) co_return base::Fail(ErrSocketWatch);
  std::uint64_t op = canceller_->Begin();
  base::Context::Registration reg;
  if (ctx.CanCancel()) reg = ctx.OnCancel([c = canceller_, op] { c->Request(op); });
  auto r = co_await std::move(statement);
  reg = {};
  // The connection may go to its next borrower only once a cancel request for this statement
  // can no longer reach the server.
  auto o = canceller_->End();
  if (o.Pending) co_await canceller_->WaitDelivered();
  // The server's own answer to a cancel request is its "canceling statement" error, or whatever
  // the interrupted statement ran into; either way the caller asked for it.
  if (!r && (o.Requested || ctx.Cancelled())) co_return base::Fail(ErrCanceled);
  co_return r;
}

awaitable<base::Result<ResultPtr>> Conn::Query(const base::Context& ctx, std::string_view sql,
                                               const Values& args) {
  return cancellable(ctx, query(sql, args));
}

awaitable<base::Result<ResultPtr>> Conn::Simple(const base::Context& ctx, const char* sql) {
  return cancellable(ctx, simple(sql));
}

awaitable<base::Result<std::int64_t>> Conn::Copy(const base::Context& ctx, std::string_view table,
                                                 const CopyRows& rows) {
  return cancellable(ctx, copy(ctx, table, rows));
}

awaitable<base::Result<ResultPtr>> Conn::query(std::string_view sql, const Values& args) {
  const Statement* st = nullptr;
  if (auto it = statements_.find(sql); it != statements_.end()) {
    st = &it->second;
  } else {
    auto p = co_await prepare(sql);
    if (!p) co_return base::Fail(p.error());
    st = *p;
  }
  std::size_t n = st->Params.size();
  if (args.size() != n)
    co_return base::Fail(base::Error(
        fmt::format("the statement has {} parameters but {} values were given", n, args.size())));

  constexpr std::size_t kInline = 16;
  std::array<const char*, kInline> valuesInline;
  std::array<int, kInline> lengthsInline, formatsInline;
  std::vector<const char*> valuesHeap;
  std::vector<int> lengthsHeap, formatsHeap;
  const char** values = valuesInline.data();
  int* lengths = lengthsInline.data();
  int* formats = formatsInline.data();
  if (n > kInline) {
    valuesHeap.resize(n);
    lengthsHeap.resize(n);
    formatsHeap.resize(n);
    values = valuesHeap.data();
    lengths = lengthsHeap.data();
    formats = formatsHeap.data();
  }
  Scratch scratch;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = encode(args[i], st->Params[i], scratch, true);
    if (!e) co_return base::Fail(base::Wrap(fmt::format("parameter ${}", i + 1), e.error()));
    values[i] = e->Data;
    lengths[i] = e->Size;
    formats[i] = e->Text ? 0 : 1;
  }
  if (PQsendQueryPrepared(pg_, st->Name.c_str(), static_cast<int>(n), values, lengths, formats,
                          1) == 0)
    co_return base::Fail(connError());
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  auto r = co_await collect();
  if (!r) {
    // The server lost the statement or its plan no longer fits the tables: prepare it anew
    // next time.
    auto code = SqlState(r.error());
    if (code == "26000" || code == "0A000") {
      if (auto it = statements_.find(sql); it != statements_.end()) statements_.erase(it);
    }
  }
  co_return r;
}

awaitable<base::Result<const Statement*>> Conn::prepare(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    co_return base::Fail("the statement text holds a NUL byte");
  if (statements_.size() >= kMaxStatements) {
    if (auto r = co_await simple(kDeallocateAll); !r) co_return base::Fail(r.error());
    statements_.clear();
  }
  std::string text(sql);
  std::string name = fmt::format("s{}", ++statementSeq_);
  if (PQsendPrepare(pg_, name.c_str(), text.c_str(), 0, nullptr) == 0)
    co_return base::Fail(connError());
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  if (auto r = co_await collect(); !r) co_return base::Fail(r.error());
  if (PQsendDescribePrepared(pg_, name.c_str()) == 0) co_return base::Fail(connError());
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  auto d = co_await collect();
  if (!d) co_return base::Fail(d.error());
  Statement st{std::move(name), {}, {}};
  const PGresult* res = d->get();
  for (int i = 0; i < PQnparams(res); ++i) st.Params.push_back(PQparamtype(res, i));
  for (int i = 0; i < PQnfields(res); ++i) st.Columns.push_back(PQftype(res, i));
  auto [it, inserted] = statements_.emplace(std::move(text), std::move(st));
  co_return &it->second;
}

awaitable<base::Result<ResultPtr>> Conn::simple(const char* sql) {
  if (PQsendQuery(pg_, sql) == 0) co_return base::Fail(connError());
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  co_return co_await collect();
}

awaitable<bool> Conn::wait(Wait w) {
  boost::system::error_code ec;
  co_await socket_->async_wait(w, asio::redirect_error(use_awaitable, ec));
  if (ec) broken_ = true;
  co_return !ec;
}

awaitable<base::Result<>> Conn::flush() {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) co_return base::Result<>{};
    if (r < 0) co_return base::Fail(connError());
    // The server may talk while we still send (notices); take that in so it never stalls.
    if (PQconsumeInput(pg_) == 0) co_return base::Fail(connError());
    if (!co_await wait(Wait::wait_write)) co_return base::Fail(connError());
  }
}

awaitable<base::Result<ResultPtr>> Conn::collect(bool copyIn) {
  ResultPtr first;
  std::optional<base::Error> err;
  // The first wait comes at once: an answer is rarely in right after its statement went out,
  // and the wait sees one that is. libpq takes in a few KiB per read; while the socket already
  // holds more of a large result, reading on is far cheaper than a round through the reactor.
  // Every so often the wait comes anyway, so that one result never holds up the other work of
  // its thread.
  constexpr int kReadsWithoutWait = 16;
  int reads = 0;
  for (;;) {
    while (PQisBusy(pg_)) {
      boost::system::error_code ec;
      bool wait = reads++ % kReadsWithoutWait == 0;
      if (!wait) {
        asio::posix::descriptor_base::bytes_readable pending(true);
        socket_->io_control(pending, ec);
        wait = ec || pending.get() == 0;
        ec.clear();
      }
      if (wait)
        co_await socket_->async_wait(Wait::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        broken_ = true;
        if (!err) err = base::Error(ec.message());
        co_return base::Fail(*err);
      }
      if (PQconsumeInput(pg_) == 0) {
        // The connection is gone; what it said before going (an error) is still to be read.
        if (PQisBusy(pg_)) {
          if (!err) err = connError();
          broken_ = true;
          co_return base::Fail(*err);
        }
        break;
      }
    }
    ResultPtr r(PQgetResult(pg_));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_FATAL_ERROR:
        if (!err) err = serverError(r.get());
        break;
      case PGRES_COPY_IN:
        if (copyIn && !err) co_return r;
        // A COPY nobody feeds: end it, so that the connection stays usable.
        if (!err) err = base::Error("COPY FROM STDIN is only available through CopyFrom");
        if (PQputCopyEnd(pg_, err->Text().c_str()) < 0) co_return base::Fail(connError());
        if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;
        co_return base::Fail("COPY TO STDOUT is not supported");
      default:
        if (!first && !err) first = std::move(r);
        break;
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (err) co_return base::Fail(*err);
  if (!first) co_return base::Fail(connError());
  co_return first;
}

awaitable<base::Result<>> Conn::putCopy(const char* data, std::size_t size) {
  for (;;) {
    int rc = PQputCopyData(pg_, data, static_cast<int>(size));
    if (rc == 1) break;
    if (rc < 0) {
      // The server ended the COPY early (an error, a cancel): its reason is the failure.
      if (PQstatus(pg_) == CONNECTION_OK) {
        auto r = co_await collect();
        if (!r) co_return base::Fail(r.error());
      }
      co_return base::Fail(connError());
    }
    if (!co_await wait(Wait::wait_write)) co_return base::Fail(connError());
  }
  co_return co_await flush();
}

awaitable<base::Result<std::int64_t>> Conn::abortCopy(const char* why, base::Error err) {
  for (;;) {
    int rc = PQputCopyEnd(pg_, why);
    if (rc == 1) break;
    if (rc < 0) co_return base::Fail(err);
    if (!co_await wait(Wait::wait_write)) co_return base::Fail(err);
  }
  if (auto f = co_await flush(); f) co_await collect();
  co_return base::Fail(err);
}

awaitable<base::Result<std::int64_t>> Conn::copy(const base::Context& ctx, std::string_view table,
                                                 const CopyRows& rows) {
  auto text = copyStatements(table, rows);
  if (!text) co_return base::Fail(text.error());
  const std::string& select = text->Describe;
  const std::string& copySql = text->Copy;

  const Statement* st = nullptr;
  if (auto it = statements_.find(select); it != statements_.end()) {
    st = &it->second;
  } else {
    auto p = co_await prepare(select);
    if (!p) co_return base::Fail(p.error());
    st = *p;
  }
  if (st->Columns.size() != rows.Columns()) co_return base::Fail("COPY column types unknown");
  std::vector<unsigned> types = st->Columns;  // st may go with a cache reset; keep a copy

  if (PQsendQuery(pg_, copySql.c_str()) == 0) co_return base::Fail(connError());
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  auto started = co_await collect(true);
  if (!started) co_return base::Fail(started.error());
  if (PQresultStatus(started->get()) != PGRES_COPY_IN)
    co_return base::Fail("the server did not start the COPY");

  std::string buf;
  buf.reserve(kCopyChunk + 4096);
  buf.append("PGCOPY\n\377\r\n\0", 11);
  appendBig<std::int32_t>(buf, 0);  // flags
  appendBig<std::int32_t>(buf, 0);  // header extension length
  Scratch scratch;
  const auto columns = static_cast<std::int16_t>(rows.Columns());
  for (std::size_t row = 0; row < rows.Size(); ++row) {
    appendBig<std::int16_t>(buf, columns);
    for (std::size_t col = 0; col < rows.Columns(); ++col) {
      auto e = encode(rows.At(row, col), types[col], scratch, false);
      if (!e) {
        auto err = base::Wrap(fmt::format("COPY row {} field {}", row + 1, col + 1), e.error());
        co_return co_await abortCopy("the client could not encode a row", err);
      }
      if (e->Data == nullptr) {
        appendBig<std::int32_t>(buf, -1);
      } else {
        appendBig<std::int32_t>(buf, e->Size);
        buf.append(e->Data, e->Size);
      }
    }
    scratch.Reset();
    if (buf.size() >= kCopyChunk) {
      if (auto r = co_await putCopy(buf.data(), buf.size()); !r) co_return base::Fail(r.error());
      buf.clear();
      if (ctx.Cancelled()) co_return co_await abortCopy("canceled", ErrCanceled);
    }
  }
  appendBig<std::int16_t>(buf, -1);
  if (auto r = co_await putCopy(buf.data(), buf.size()); !r) co_return base::Fail(r.error());
  for (;;) {
    int rc = PQputCopyEnd(pg_, nullptr);
    if (rc == 1) break;
    if (rc < 0) co_return base::Fail(connError());
    if (!co_await wait(Wait::wait_write)) co_return base::Fail(connError());
  }
  if (auto f = co_await flush(); !f) co_return base::Fail(f.error());
  auto done = co_await collect();
  if (!done) co_return base::Fail(done.error());
  co_return CommandTag(PQcmdStatus(done->get())).RowsAffected();
}

}  // namespace pg::detail
