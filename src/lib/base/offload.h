#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

namespace detail {

// A job handed to a CpuPool: run once, by one of its threads.
struct CpuJob {
  CpuJob* Next = nullptr;
  void (*Run)(CpuJob* self) = nullptr;
};

// Runs the work, hands the handler back to its executor and deletes itself.
template <class Work, class Executor, class Handler>
struct OffloadJob : CpuJob {
  OffloadJob(Work& work, Executor back, Handler handler)
      : TheWork(work), Back(std::move(back)), TheHandler(std::move(handler)) {
    Run = &run;
  }
  static void run(CpuJob* self) {
    std::unique_ptr<OffloadJob> job(static_cast<OffloadJob*>(self));
    job->TheWork();
    boost::asio::post(job->Back, std::move(job->TheHandler));
  }
  Work& TheWork;
  Executor Back;
  Handler TheHandler;
};

template <class Work, class Executor, class Handler>
CpuJob* NewOffloadJob(Work& work, Executor back, Handler handler) {
  return new OffloadJob<Work, Executor, Handler>(work, std::move(back), std::move(handler));
}

}  // namespace detail

// A pool for CPU work: a thread and a queue for each core. Offload hands each job to the least
// busy thread, so that threads and their clients never queue on one shared lock and condition
// variable, as they do with asio::thread_pool, where an I/O thread handing over a job often
// sleeps on the pool's lock instead of going on. A pool with a thread for each processor keeps
// each thread to a processor of its own. Its asio::thread_pool side has one thread of
// its own, for work posted to it directly. Never deleted through a thread_pool pointer (that
// destructor is not virtual).
class CpuPool final : public boost::asio::thread_pool {
 public:
  explicit CpuPool(std::size_t threads);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // The CpuPool that `pool` is, or null.
  static CpuPool* Of(boost::asio::thread_pool& pool);
  // `job` stays valid until it has run.
  void Post(detail::CpuJob* job);

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

// Runs fn() on `pool` and resumes the calling coroutine on its own executor with the result.
// CPU work (hashing, signing, inflating) goes to the CPU pool; calls that mostly wait (file
// writes, libcurl transfers, blocking DNS) to the blocking pool. An exception thrown by fn is
// rethrown in the caller. On a CpuPool, fn runs on the least busy of its threads.
//
// g++ 12 destroys a lambda twice when it is a temporary inside a co_await expression, which
// corrupts captures that own something (a std::string, a shared_ptr). Name such a lambda first:
//   auto work = [password] { return hash(password); };
//   auto h = co_await base::Offload(pools.Cpu, work);
template <class Fn>
auto Offload(boost::asio::thread_pool& pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn&>;
  // One hop there and one back, the least a trip to another thread costs: fn, its result and
  // its failure stay in this frame, which waits for them.
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  auto work = [&fn, &result, &failure] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result = true;
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  };
  auto* cpu = CpuPool::Of(pool);
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
  auto start = [&pool, cpu, &work](auto handler) {
    // The caller's context is kept from running out of work while fn runs.
    auto back = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    if (cpu == nullptr) {
      asio::post(pool, [&work, back = std::move(back), handler = std::move(handler)]() mutable {
        work();
        asio::post(back, std::move(handler));
      });
      return;
    }
    cpu->Post(detail::NewOffloadJob(work, std::move(back), std::move(handler)));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The two pools of the process (one CPU thread per core; a larger pool for blocking waits).
struct Pools {
  boost::asio::thread_pool& Cpu;
  boost::asio::thread_pool& Blocking;
};

}  // namespace base
