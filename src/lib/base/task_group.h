#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/context.h"

namespace base {

// Tasks that outlive what started them (a poll cycle's pings, the janitor run after an import),
// held together so that shutdown can cancel them and wait for them. A task is a member from
// Spawn until it returns; what it throws ends it like a detached task's failure, unseen.
class TaskGroup {
 public:
  TaskGroup();
  // Its tasks must have ended first (they refer to what owns the group); a task still suspended
  // then is one whose executor will never resume it.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `ex` as a member of the group. Spawning after Cancel still runs the task,
  // which then finds Ctx() cancelled.
  void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  // The members' cancellation token; Cancel fires it.
  const Context& Ctx() const { return ctx_; }
  void Cancel() { ctx_.Cancel(); }

  // Completes once no member is running, or at `deadline`, whichever comes first: true when none
  // is left.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline);

  std::size_t Running() const;

 private:
  struct Waiter;
  void ended();

  Context ctx_ = Context::WithCancel();
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
