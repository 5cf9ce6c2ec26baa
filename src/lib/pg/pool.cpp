#include "lib/pg/pool.h"

#include <libpq-fe.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <optional>
#include <random>
#include <string_view>

#include "lib/pg/conn.h"

namespace pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = detail::Conn::Clock;

namespace intrusive = boost::intrusive;
using Hook = intrusive::list_member_hook<>;

// Owned by its acquire call (and by its cancel callback, which may run on another thread), and
// in both lines while Queued.
struct Pool::Waiter {
  Hook InArrival, InContext;
  asio::execution_context* Context = nullptr;
  int PassedOver = 0;
  bool Queued = false;
  std::optional<base::Result<ConnPtr>> Outcome;
  detail::Parked Handler;
};

struct Pool::Lines {
  using Arrival = intrusive::list<Waiter, intrusive::member_hook<Waiter, Hook, &Waiter::InArrival>>;
  using Local = intrusive::list<Waiter, intrusive::member_hook<Waiter, Hook, &Waiter::InContext>>;
  struct Line {
    asio::execution_context* Context;
    Local Waiters;
  };

  Arrival All;
  // A handful of contexts (one per core, and the pool's own); lines go when they empty.
  std::vector<std::unique_ptr<Line>> ByContext;

  Line* find(asio::execution_context* context) {
    for (auto& l : ByContext)
      if (l->Context == context) return l.get();
    return nullptr;
  }
  void push(Waiter& w) {
    All.push_back(w);
    Line* l = find(w.Context);
    if (l == nullptr) {
      ByContext.push_back(std::make_unique<Line>(Line{w.Context, {}}));
      l = ByContext.back().get();
    }
    l->Waiters.push_back(w);
  }
  void erase(Waiter& w) {
    All.erase(All.iterator_to(w));
    Line* l = find(w.Context);
    l->Waiters.erase(l->Waiters.iterator_to(w));
    if (l->Waiters.empty()) {
      auto it = std::find_if(ByContext.begin(), ByContext.end(),
                             [l](const auto& p) { return p.get() == l; });
      std::swap(*it, ByContext.back());
      ByContext.pop_back();
    }
  }
};

namespace {

// The pool's own statements, through the simple protocol.
constexpr const char* kPing = "";  // the server answers an empty statement at once
constexpr const char* kBegin = R"sql(BEGIN)sql";
constexpr const char* kCommit = R"sql(COMMIT)sql";
constexpr const char* kRollback = R"sql(ROLLBACK)sql";
// COMMIT's completion tag when the server rolled the transaction back instead.
constexpr const char* kRolledBackTag = "ROLLBACK";

base::Result<Row> toRow(base::Result<detail::ResultPtr> r) {
  if (!r) return base::Fail(r.error());
  if (PQntuples(r->get()) == 0) return base::Fail(ErrNoRows);
  return Row(std::move(*r));
}

base::Result<Rows> toRows(base::Result<detail::ResultPtr> r) {
  if (!r) return base::Fail(r.error());
  return Rows(std::move(*r));
}

base::Result<CommandTag> toTag(base::Result<detail::ResultPtr> r) {
  if (!r) return base::Fail(r.error());
  return CommandTag(PQcmdStatus(r->get()));
}

// True on a thread while it runs a borrower that release handed a connection to.
thread_local bool handingOver = false;

// A borrower whose statement ended while it still ran inside the hand-over (its answer was in
// the socket at once, or it failed before sending) lets the borrower that handed over go on
// first, as it would have had it been resumed through the queue: on one thread, borrowers go on
// in the order they were served, and hand-overs never nest.
awaitable<void> yieldAfterHandOver() {
  if (!handingOver) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, use_awaitable);
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds max) {
  if (max.count() <= 0) return {};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<std::int64_t>(0, max.count() - 1)(rng));
}

}  // namespace

// --- creation and shutdown ---

Pool::Pool(asio::any_io_executor ex, Config config)
    : ex_(std::move(ex)),
      config_(std::move(config)),
      healthTimer_(std::make_shared<asio::steady_timer>(asio::make_strand(ex_))),
      lines_(std::make_unique<Lines>()) {}

base::Result<std::shared_ptr<Pool>> Pool::Create(asio::any_io_executor ex,
                                                 std::string_view connString) {
  auto config = Config::Parse(connString);
  if (!config) return base::Fail(config.error());
  return Create(std::move(ex), std::move(*config));
}

std::shared_ptr<Pool> Pool::Create(asio::any_io_executor ex, Config config) {
  std::shared_ptr<Pool> pool(new Pool(std::move(ex), std::move(config)));
  asio::co_spawn(pool->healthTimer_->get_executor(),
                 healthLoop(pool, pool->healthTimer_, pool->config_.HealthCheckPeriod),
                 asio::detached);
  return pool;
}

Pool::~Pool() {
  asio::post(healthTimer_->get_executor(), [t = healthTimer_] { t->cancel(); });
  // Leases keep the pool alive, so only idle connections are left here.
  idle_.clear();
}

awaitable<void> Pool::Close() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    while (auto w = takeFirstLocked()) handOverLocked(*w, base::Fail(ErrPoolClosed));
  }
  idle.clear();
  asio::post(healthTimer_->get_executor(), [t = healthTimer_] { t->cancel(); });
  auto park = [this](auto handler) {
    std::unique_lock lock(mutex_);
    if (total_ == 0) {
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    drained_.emplace_back().Park(std::move(handler));
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(park, use_awaitable);
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  PoolStats s;
  s.MaxConns = config_.MaxConns;
  s.Total = total_;
  s.Opening = opening_;
  s.Idle = static_cast<int>(idle_.size());
  s.Borrowed = total_ - opening_ - s.Idle;
  s.Waiting = static_cast<int>(lines_->All.size());
  return s;
}

// --- borrowing ---

awaitable<base::Result<detail::PooledConn>> Pool::acquire(const base::Context& ctx) {
  if (ctx.Cancelled()) co_return base::Fail(ErrCanceled);
  auto ex = co_await asio::this_coro::executor;
  auto* context = &asio::query(ex, asio::execution::context);
  for (;;) {
    ConnPtr c;
    std::shared_ptr<Waiter> w;
    int spawn = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return base::Fail(ErrPoolClosed);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      } else {
        w = std::make_shared<Waiter>();
        w->Context = context;
        w->Queued = true;
        lines_->push(*w);
        spawn = connectsNeededLocked();
      }
    }
    if (c) {
      // A connection that expired or died while idle is replaced rather than handed out.
      if (Clock::now() < c->Expires && c->Alive())
        co_return detail::PooledConn(*this, std::move(c));
      discard(std::move(c));
      continue;
    }
    startConnects(spawn);

    base::Context::Registration reg;
    if (ctx.CanCancel()) {
      reg = ctx.OnCancel([weak = weak_from_this(), w] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (!w->Queued) return;
        self->unlinkLocked(*w);
        self->handOverLocked(*w, base::Fail(ErrCanceled));
      });
    }
    // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
    auto park = [this, w](auto handler) {
      std::unique_lock lock(mutex_);
      if (w->Outcome) {
        lock.unlock();
        asio::post(std::move(handler));
        return;
      }
      w->Handler.Park(std::move(handler));
    };
    co_await asio::async_initiate<decltype(use_awaitable), void()>(park, use_awaitable);
    reg = {};
    auto& outcome = *w->Outcome;
    if (!outcome) co_return base::Fail(outcome.error());
    co_return detail::PooledConn(*this, std::move(*outcome));
  }
}

void Pool::handOverLocked(Waiter& w, base::Result<ConnPtr> outcome) {
  w.Outcome = std::move(outcome);
  if (w.Handler) w.Handler.Resume();
}

void Pool::unlinkLocked(Waiter& w) {
  lines_->erase(w);
  w.Queued = false;
}

Pool::Waiter* Pool::takeFirstLocked() {
  if (lines_->All.empty()) return nullptr;
  Waiter& w = lines_->All.front();
  unlinkLocked(w);
  return &w;
}

Pool::Waiter* Pool::takeWaiterLocked(asio::execution_context* context) {
  if (lines_->All.empty()) return nullptr;
  Waiter& first = lines_->All.front();
  Lines::Line* local = context != nullptr ? lines_->find(context) : nullptr;
  if (local == nullptr || &first == &local->Waiters.front() || first.PassedOver >= config_.MaxConns)
    return takeFirstLocked();
  ++first.PassedOver;
  Waiter& w = local->Waiters.front();
  unlinkLocked(w);
  return &w;
}

int Pool::connectsNeededLocked() {
  // One connection attempt per waiting borrower, within the limit.
  int n = 0;
  while (!closed_ && total_ < config_.MaxConns && opening_ < static_cast<int>(lines_->All.size())) {
    ++total_;
    ++opening_;
    ++n;
  }
  return n;
}

void Pool::startConnects(int n) {
  for (int i = 0; i < n; ++i)
    asio::co_spawn(asio::make_strand(ex_), connectTask(shared_from_this()), asio::detached);
}

awaitable<void> Pool::connectTask(std::shared_ptr<Pool> self) {
  auto c = co_await detail::Conn::Open(self->blocking_, self->config_.ConnString);
  if (c) {
    (*c)->Expires =
        (*c)->Created + self->config_.MaxConnLifetime + jitter(self->config_.MaxConnLifetimeJitter);
  }
  self->connected(std::move(c));
}

void Pool::connected(base::Result<ConnPtr> c) {
  ConnPtr drop;
  int spawn = 0;
  {
    std::lock_guard lock(mutex_);
    --opening_;
    if (c && !closed_) {
      if (Waiter* w = takeFirstLocked()) {
        handOverLocked(*w, std::move(*c));
      } else {
        idle_.push_back(std::move(*c));
      }
      return;
    }
    --total_;
    if (c) {
      drop = std::move(*c);
    } else if (Waiter* w = takeFirstLocked()) {
      // The first in line learns why; the others get attempts of their own.
      handOverLocked(*w, base::Fail(c.error()));
    }
    spawn = connectsNeededLocked();
    notifyDrainedLocked();
  }
  drop.reset();
  startConnects(spawn);
}

// Called on the borrower's thread, the one whose context watches the connection's socket.
void Pool::release(ConnPtr c) {
  auto now = Clock::now();
  bool reuse = c->Usable() && now < c->Expires;
  Waiter* w = nullptr;
  if (reuse) {
    detail::Parked next;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        w = takeWaiterLocked(c->AttachedTo());
        // A borrower on the same context takes it as it is: the socket stays registered there.
        if (w != nullptr && w->Context == c->AttachedTo()) {
          w->Outcome = std::move(c);
          next = std::move(w->Handler);
        }
      }
    }
    if (w != nullptr && !c) {
      // The connection is the next borrower's now. On this very thread, it sends its statement
      // before this borrower goes on (to write its answer, say), so that the connection does not
      // sit idle behind the thread's other work (see yieldAfterHandOver). One level deep only.
      if (!next) return;  // it has yet to park, and then resumes itself
      if (handingOver) {
        next.Resume();
        return;
      }
      handingOver = true;
      struct Done {
        ~Done() { handingOver = false; }
      } done;
      next.ResumeHere();
      return;
    }
    // Neither idle nor elsewhere does a connection keep its registration (see Conn::Detach);
    // the syscall is made outside the lock.
    c->Detach();
    std::lock_guard lock(mutex_);
    if (w == nullptr && !closed_) w = takeFirstLocked();  // one may have come meanwhile
    if (w != nullptr) {
      handOverLocked(*w, std::move(c));
      return;
    }
    if (!closed_) {
      c->IdleSince = now;
      idle_.push_back(std::move(c));
      return;
    }
  }
  discard(std::move(c));
}

void Pool::discard(ConnPtr c) {
  int spawn = 0;
  {
    std::lock_guard lock(mutex_);
    --total_;
    spawn = connectsNeededLocked();
    notifyDrainedLocked();
  }
  c.reset();
  startConnects(spawn);
}

void Pool::notifyDrainedLocked() {
  if (!closed_ || total_ != 0) return;
  for (auto& h : drained_) h.Resume();
  drained_.clear();
}

// --- upkeep ---

awaitable<void> Pool::healthLoop(std::weak_ptr<Pool> weak,
                                 std::shared_ptr<asio::steady_timer> timer,
                                 std::chrono::nanoseconds period) {
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) co_return;
      }
      self->checkHealth();
    }
    timer->expires_after(period);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

void Pool::checkHealth() {
  std::vector<ConnPtr> drop;
  int spawn = 0;
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto it = idle_.begin(); it != idle_.end();) {
      detail::Conn& c = **it;
      bool stale = now >= c.Expires ||
                   (now - c.IdleSince >= config_.MaxConnIdleTime && total_ > config_.MinConns);
      if (stale || !c.Alive()) {
        drop.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    while (total_ < config_.MinConns) {
      ++total_;
      ++opening_;
      ++spawn;
    }
  }
  drop.clear();
  startConnects(spawn);
}

// --- borrowed connections ---

namespace detail {

PooledConn::PooledConn(Pool& pool, std::unique_ptr<Conn> conn) noexcept
    : pool_(&pool), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Reset(); }

void PooledConn::Reset() {
  if (conn_) pool_->release(std::move(conn_));
}

}  // namespace detail

// --- statements ---

awaitable<base::Result<Row>> Statements::queryRow(const base::Context& ctx, std::string_view sql,
                                                  Values args) {
  co_return toRow(co_await run(ctx, sql, args));
}

awaitable<base::Result<Rows>> Statements::query(const base::Context& ctx, std::string_view sql,
                                                Values args) {
  co_return toRows(co_await run(ctx, sql, args));
}

awaitable<base::Result<CommandTag>> Statements::exec(const base::Context& ctx, std::string_view sql,
                                                     Values args) {
  co_return toTag(co_await run(ctx, sql, args));
}

// --- statements on the pool ---

awaitable<base::Result<detail::ResultPtr>> Pool::run(const base::Context& ctx, std::string_view sql,
                                                     const Values& args) {
  auto c = co_await acquire(ctx);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await (*c)->Query(ctx, sql, args);
  co_await yieldAfterHandOver();
  co_return r;
}

awaitable<base::Result<std::int64_t>> Pool::CopyFrom(const base::Context& ctx,
                                                     std::string_view table, const CopyRows& rows) {
  auto c = co_await acquire(ctx);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await (*c)->Copy(ctx, table, rows);
  co_await yieldAfterHandOver();
  co_return r;
}

awaitable<base::Result<>> Pool::Ping(const base::Context& ctx) {
  auto c = co_await acquire(ctx);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await (*c)->Simple(ctx, kPing);
  co_await yieldAfterHandOver();
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<>{};
}

awaitable<base::Result<Tx>> Pool::Begin(const base::Context& ctx) {
  auto c = co_await acquire(ctx);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await (*c)->Simple(ctx, kBegin);
  co_await yieldAfterHandOver();
  // Still in a transaction if BEGIN got through but its answer was lost: the handle then closes
  // the connection instead of handing it back.
  if (!r) co_return base::Fail(r.error());
  co_return Tx(shared_from_this(), std::move(*c));
}

// --- transactions ---

Tx::Tx(std::shared_ptr<Pool> pool, detail::PooledConn conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
  if (!conn_) return;
  auto ex = pool_->ex_;
  asio::co_spawn(ex, rollbackInBackground(std::move(pool_), std::move(conn_)), asio::detached);
}

awaitable<void> Tx::rollbackInBackground(std::shared_ptr<Pool> pool, detail::PooledConn conn) {
  // A failed roll-back leaves the connection unusable, and handing it back then closes it.
  co_await conn->Simple(base::Context::Background(), kRollback);
  conn.Reset();
  pool.reset();  // only now: the handle needs the pool
}

awaitable<base::Result<detail::ResultPtr>> Tx::run(const base::Context& ctx, std::string_view sql,
                                                   const Values& args) {
  if (!conn_) co_return base::Fail(ErrTxDone);
  co_return co_await conn_->Query(ctx, sql, args);
}

awaitable<base::Result<std::int64_t>> Tx::CopyFrom(const base::Context& ctx, std::string_view table,
                                                   const CopyRows& rows) {
  if (!conn_) co_return base::Fail(ErrTxDone);
  co_return co_await conn_->Copy(ctx, table, rows);
}

awaitable<base::Result<>> Tx::Commit(const base::Context& ctx) {
  if (!conn_) co_return base::Fail(ErrTxDone);
  auto r = co_await conn_->Simple(ctx, kCommit);
  // COMMIT that never reached the server leaves the transaction open for the roll-back.
  if (!r && conn_->InTransaction()) co_return base::Fail(r.error());
  conn_.Reset();
  pool_.reset();
  if (!r) co_return base::Fail(r.error());
  if (PQcmdStatus(r->get()) == std::string_view(kRolledBackTag))
    co_return base::Fail(ErrTxRolledBack);
  co_return base::Result<>{};
}

awaitable<base::Result<>> Tx::Rollback(const base::Context&) {
  if (!conn_) co_return base::Result<>{};
  auto r = co_await conn_->Simple(base::Context::Background(), kRollback);
  conn_.Reset();
  pool_.reset();
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<>{};
}

}  // namespace pg
