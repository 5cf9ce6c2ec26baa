#pragma once

// A coroutine suspended until another thread lets it go on (internal to lib/pg).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <utility>

namespace pg::detail {

class Parked {
 public:
  Parked() = default;
  Parked(Parked&& o) noexcept : resume_(std::exchange(o.resume_, nullptr)) {}
  Parked& operator=(Parked&& o) noexcept {
    resume_ = std::exchange(o.resume_, nullptr);
    return *this;
  }

  template <class Handler>
  void Park(Handler h) {
    resume_ = [h = std::move(h)](bool here) mutable {
      auto ex = boost::asio::get_associated_executor(h);
      if (here)
        boost::asio::dispatch(ex, std::move(h));
      else
        boost::asio::post(ex, std::move(h));
    };
  }
  explicit operator bool() const { return static_cast<bool>(resume_); }

  // Resumes it on its own executor, never inline on the calling thread.
  void Resume() { take()(false); }

  // Resumes it inline when the calling thread runs its executor (it then runs up to its next
  // suspension before this returns), else as Resume does. Never with a lock held that the
  // coroutine may take.
  void ResumeHere() { take()(true); }

 private:
  std::move_only_function<void(bool)> take() {
    auto resume = std::move(resume_);
    resume_ = nullptr;
    return resume;
  }

  std::move_only_function<void(bool)> resume_;
};

}  // namespace pg::detail
