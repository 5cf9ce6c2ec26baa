#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

// Cancellation token. A request's context is cancelled when its client goes away or the request
// ends; the poller's when it stops; Background() never. Copies share one state. Callbacks registered
// with OnCancel run once, on the thread that cancels (or at once when already cancelled), so they
// must be short and thread-safe: typically they post work to an executor.
class Context {
  struct State;

 public:
  class Registration;

  static Context Background() { return Context(nullptr); }

  // A fresh cancellable context; cancelling a parent cancels it too.
  static Context WithCancel() { return Context(std::make_shared<State>()); }
  Context Child() const {
    Context child = WithCancel();
    if (state_) {
      std::weak_ptr<State> weak = child.state_;
      child.parentLink_ = std::make_shared<Registration>(OnCancel([weak] {
        if (auto s = weak.lock()) cancelState(*s);
      }));
    }
    return child;
  }

  // False only for Background(): such a context never fires, so there is nothing to watch.
  bool CanCancel() const { return state_ != nullptr; }

  bool Cancelled() const {
    if (!state_) return false;
    std::lock_guard lock(state_->Mutex);
    return state_->Cancelled;
  }

  void Cancel() const {
    if (state_) cancelState(*state_);
  }

  // Runs `fn` when the context is cancelled. The callback is dropped when the returned
  // registration is destroyed, so it never outlives the operation that registered it.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Registration() { reset(); }

   private:
    friend class Context;
    Registration(std::shared_ptr<Context::State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    void reset() {
      if (auto s = state_.lock()) {
        std::lock_guard lock(s->Mutex);
        s->Callbacks.erase(id_);
      }
      state_.reset();
    }
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };

 private:
  struct State {
    std::mutex Mutex;
    bool Cancelled = false;
    std::uint64_t NextId = 1;
    std::map<std::uint64_t, std::function<void()>> Callbacks;
  };

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  static void cancelState(State& s) {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(s.Mutex);
      if (s.Cancelled) return;
      s.Cancelled = true;
      callbacks.swap(s.Callbacks);
    }
    for (auto& [id, fn] : callbacks) fn();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Registration> parentLink_;
};

inline Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->Mutex);
    if (!state_->Cancelled) {
      std::uint64_t id = state_->NextId++;
      state_->Callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace base
