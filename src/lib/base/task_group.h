#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/base/context.h"

namespace base {

// The tasks that outlive the operation that started them (work an answer does not wait for),
// kept where their owner can stop them: every task gets the group's context, which Cancel()
// cancels, and Wait() completes once none is running. Without a group such a task would run on
// detached, with nothing to cancel it or wait for it at shutdown. Safe for use from any thread.
class TaskGroup {
 public:
  // Tasks run on `ex`.
  explicit TaskGroup(boost::asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Tasks still running keep what they need of the group alive; call Cancel() and Wait() first
  // for them to be gone.
  ~TaskGroup();

  // Starts work(ctx) on the group's executor, ctx being the group's context; `work` is kept
  // until its task ends, so a lambda coroutine may use its captures. Once the group is cancelled
  // nothing starts any more. An exception the task lets out is rethrown on that
  // executor's thread, as for a detached task.
  void Spawn(std::function<boost::asio::awaitable<void>(Context)> work);

  // Cancels the context of every task, running or to come, and refuses new ones.
  void Cancel();

  // Completes once no task of the group is running (at once when none is).
  boost::asio::awaitable<void> Wait();

  // Tasks started and not yet finished.
  std::size_t Running() const;

 private:
  struct State;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace base
