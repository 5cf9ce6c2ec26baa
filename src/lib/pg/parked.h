#pragma once

// A coroutine suspended until another thread lets it go on (internal to lib/pg).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <utility>

namespace pg::detail {

class Parked {
 public:
  template <class Handler>
  void Park(Handler h) {
    resume_ = [h = std::move(h)]() mutable {
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, std::move(h));
    };
  }
  explicit operator bool() const { return static_cast<bool>(resume_); }

  // Resumes it on its own executor, never inline on the calling thread.
  void Resume() {
    auto resume = std::move(resume_);
    resume_ = nullptr;
    resume();
  }

 private:
  std::move_only_function<void()> resume_;
};

}  // namespace pg::detail
