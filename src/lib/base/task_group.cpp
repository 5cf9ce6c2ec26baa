#include "lib/base/task_group.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

struct TaskGroup::State {
  // A caller of Wait(): its completion and its executor, kept from running out of work meanwhile.
  struct Waiter {
    asio::any_io_executor Back;
    asio::any_completion_handler<void()> Handler;
  };

  mutable std::mutex Mutex;
  std::size_t Running = 0;
  bool Cancelled = false;
  std::vector<Waiter> Waiters;
  Context Ctx = Context::WithCancel();

  void finished() {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(Mutex);
      if (--Running != 0) return;
      ready.swap(Waiters);
    }
    for (auto& w : ready) asio::post(w.Back, std::move(w.Handler));
  }
};

namespace {

// Keeps `work` alive while its task runs: a lambda coroutine's captures live in the lambda, not
// in the coroutine's frame.
asio::awaitable<void> runTask(std::function<asio::awaitable<void>(Context)> work, Context ctx) {
  auto task = work(std::move(ctx));
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(std::function<asio::awaitable<void>(Context)> work) {
  {
    std::lock_guard lock(state_->Mutex);
    if (state_->Cancelled) return;
    ++state_->Running;
  }
  auto state = state_;
  auto done = [state](std::exception_ptr e) {
    state->finished();
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(ex_, runTask(std::move(work), state->Ctx), std::move(done));
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->Mutex);
    state_->Cancelled = true;
  }
  state_->Ctx.Cancel();
}

asio::awaitable<void> TaskGroup::Wait() {
  auto state = state_;
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
  auto start = [state](auto handler) {
    auto back = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    {
      std::lock_guard lock(state->Mutex);
      if (state->Running != 0) {
        state->Waiters.push_back({std::move(back), std::move(handler)});
        return;
      }
    }
    asio::post(back, std::move(handler));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Running;
}

}  // namespace base
