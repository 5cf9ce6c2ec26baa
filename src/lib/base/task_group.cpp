#include "lib/base/task_group.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace base {

namespace asio = boost::asio;

// A Wait in progress: its timer runs on a strand of its own, where the last member's end posts
// the timer's cancellation, so that the two never race.
struct TaskGroup::Waiter {
  explicit Waiter(asio::strand<asio::any_io_executor> s) : Strand(s), Timer(s) {}
  asio::strand<asio::any_io_executor> Strand;
  asio::steady_timer Timer;
};

TaskGroup::TaskGroup() = default;

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  asio::co_spawn(ex, std::move(task), [this](std::exception_ptr) { ended(); });
}

void TaskGroup::ended() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) wake.swap(waiters_);
  }
  for (auto& w : wake) asio::post(w->Strand, [w] { w->Timer.cancel(); });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

asio::awaitable<bool> TaskGroup::Wait(std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(asio::make_strand(co_await asio::this_coro::executor));
  auto onStrand = [](TaskGroup& g, std::shared_ptr<Waiter> w,
                     std::chrono::steady_clock::time_point until) -> asio::awaitable<bool> {
    {
      std::lock_guard lock(g.mutex_);
      if (g.running_ == 0) co_return true;
      g.waiters_.push_back(w);
    }
    w->Timer.expires_at(until);
    co_await w->Timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(g.mutex_);
    // At the deadline the waiter is still listed; the last member's end took it otherwise.
    std::erase(g.waiters_, w);
    co_return g.running_ == 0;
  };
  auto strand = waiter->Strand;
  auto task = onStrand(*this, std::move(waiter), deadline);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace base
