#pragma once

// One libpq connection in non-blocking mode, driven by Asio (internal to lib/pg).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/parked.h"
#include "lib/pg/rows.h"
#include "lib/pg/value.h"

struct pg_conn;
struct pg_cancel;

namespace pg::detail {

// Sends the server a cancel request for the statement in progress. libpq's PQcancel blocks, so it
// runs on the pool's blocking threads; the statement then ends with the server's cancellation
// error. A connection goes back to the pool only after its cancel request has been delivered, so
// a late request can never hit the next borrower's statement.
class Canceller : public std::enable_shared_from_this<Canceller> {
 public:
  Canceller(pg_cancel* c, boost::asio::thread_pool::executor_type blocking)
      : cancel_(c), blocking_(blocking) {}
  ~Canceller();

  std::uint64_t Begin();
  // From any thread; does nothing unless `op` is still the operation in progress.
  void Request(std::uint64_t op);
  struct Outcome {
    bool Requested = false;  // a cancel request was sent for the operation
    bool Pending = false;    // and has not been delivered yet: call WaitDelivered
  };
  Outcome End();
  boost::asio::awaitable<void> WaitDelivered();

 private:
  std::mutex mutex_;
  pg_cancel* cancel_;
  boost::asio::thread_pool::executor_type blocking_;
  std::uint64_t active_ = 0, next_ = 0;
  bool requested_ = false;
  int inFlight_ = 0;
  Parked delivered_;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Statement {
  std::string Name;
  std::vector<unsigned> Params;   // parameter types as the server resolved them
  std::vector<unsigned> Columns;  // result column types
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection without blocking the calling thread: libpq's connection steps (name
  // lookup, TLS, password hashing) run on `blocking`, socket waits on the calling coroutine's
  // executor, which must be a strand.
  static boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> Open(
      boost::asio::thread_pool& blocking, const std::string& connString);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement through the extended protocol: prepared on its first use on this connection and
  // cached by its text, then one execute per call; results in binary.
  boost::asio::awaitable<base::Result<ResultPtr>> Query(const base::Context& ctx,
                                                        std::string_view sql, const Values& args);
  // A statement without parameters through the simple protocol (BEGIN, COMMIT, "").
  boost::asio::awaitable<base::Result<ResultPtr>> Simple(const base::Context& ctx, const char* sql);
  // Binary COPY FROM STDIN of all rows; returns the number of rows the server took.
  boost::asio::awaitable<base::Result<std::int64_t>> Copy(const base::Context& ctx,
                                                          std::string_view table,
                                                          const CopyRows& rows);

  // Statements wait for the socket through the reactor of the context they run on, so that
  // their waits complete on the borrower's own thread instead of hopping from a shared context
  // to it and back. The socket is registered there by the first statement and stays so until
  // Detach (or a statement from another context moves it), which the pool calls before the
  // connection goes idle or to a borrower elsewhere: no registration outlives its borrower.
  void Detach();
  // The context whose reactor watches the socket, or null.
  boost::asio::execution_context* AttachedTo() const { return socketContext_; }

  // Fit to be handed to another borrower: open, not failed, outside any transaction.
  bool Usable() const;
  // Nothing but routine messages arrived while idle (a terminated backend's last words and the
  // closed socket show up here).
  bool Alive();
  bool InTransaction() const;
  int BackendPid() const;

  Clock::time_point Created{}, Expires{}, IdleSince{};

 private:
  Conn(pg_conn* pg, std::shared_ptr<Canceller> canceller);

  // Runs `statement` as the operation that cancelling `ctx` interrupts: the cancel request goes
  // to the server while it runs, and a statement that failed after one is ErrCanceled.
  template <class T>
  boost::asio::awaitable<base::Result<T>> cancellable(
      const base::Context& ctx, boost::asio::awaitable<base::Result<T>> statement);
  // Registers the socket with the reactor of `ex`'s context (see Detach); false when it cannot.
  bool attach(const boost::asio::any_io_executor& ex);

  boost::asio::awaitable<base::Result<ResultPtr>> query(std::string_view sql, const Values& args);
  boost::asio::awaitable<base::Result<std::int64_t>> copy(const base::Context& ctx,
                                                          std::string_view table,
                                                          const CopyRows& rows);
  boost::asio::awaitable<base::Result<const Statement*>> prepare(std::string_view sql);
  boost::asio::awaitable<base::Result<ResultPtr>> simple(const char* sql);
  boost::asio::awaitable<base::Result<>> flush();
  boost::asio::awaitable<base::Result<>> putCopy(const char* data, std::size_t size);
  boost::asio::awaitable<base::Result<std::int64_t>> abortCopy(const char* why, base::Error err);
  // Reads results until the statement is complete; the first result, or the first error.
  boost::asio::awaitable<base::Result<ResultPtr>> collect(bool copyIn = false);
  boost::asio::awaitable<bool> wait(boost::asio::posix::stream_descriptor::wait_type w);
  base::Error connError();
  static void onNotice(void* self, const struct pg_result* res);

  pg_conn* pg_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  boost::asio::execution_context* socketContext_ = nullptr;
  std::shared_ptr<Canceller> canceller_;
  std::unordered_map<std::string, Statement, StringHash, std::equal_to<>> statements_;
  std::uint64_t statementSeq_ = 0;
  bool broken_ = false;
};

}  // namespace pg::detail
