/*
 * Checks how http::Recoverer turns an exception that leaves a handler into a report on standard
 * error and, where one can still be sent, a 500 answer. Each test puts the middleware before a
 * single route, redirects standard error, runs the handler through httptest::Call and takes the
 * captured text. The redirection holds for the whole process, so a capture must be taken before
 * the next one starts.
 */
#include "lib/http/recoverer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "http/support.h"
#include "lib/http/router.h"

namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    ::fflush(stderr);
    // The duplicate keeps the real standard error reachable, so that Take can put it back. A
    // temporary file, unlike a pipe, needs no reader while the report is being written.
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  // Call it once per capture: it restores descriptor 2 and closes both the saved descriptor and
  // the file.
  std::string Take() {
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string out;
    // Writes through descriptor 2 moved the offset that it shares with this file, so reading has
    // to go back to the start.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  int saved_;
  std::FILE* file_;
};

// Kept out of line so that the function has frames of its own and its name can appear in the
// reported stack.
[[gnu::noinline]] void failDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("handler fault: \"quoted\"");
  failDeepInside(depth - 1);
}

http::Handler chain(http::Handler h) {
  http::Router r;
  r.Use(http::Recoverer());
  r.Get("/x", std::move(h));
  return r.Build();
}

TEST(Recoverer, AnswersFiveHundredAndReports) {
  auto h = chain([](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.Header().set("X-Before", "1");
    failDeepInside(3);
    // Makes the lambda a coroutine, even in the tests where a throw before it means it is not
    // reached.
    co_return;
  });
  StderrCapture err;
  auto a = httptest::Call(h, "GET", "/x");
  std::string report = err.Take();
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "");
  EXPECT_TRUE(report.starts_with("\n panic: handler fault: \"quoted\"\n")) << report;
  // The stack is the one of the throw, innermost first, so the failing function leads.
  auto first = report.find("  > ");
  ASSERT_NE(first, std::string::npos) << report;
  auto firstLine = report.substr(first, report.find('\n', first) - first);
  EXPECT_NE(firstLine.find("failDeepInside"), std::string::npos) << report;
}

TEST(Recoverer, KeepsAStatusAlreadySent) {
  auto h = chain([](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    // Once the handler has set a status, the later fault is still reported but changes neither the
    // 202 nor the body.
    w.WriteHeader(202);
    w.Write("partial");
    throw std::logic_error("late fault");
    co_return;
  });
  StderrCapture err;
  auto a = httptest::Call(h, "GET", "/x");
  EXPECT_NE(err.Take().find(" panic: late fault\n"), std::string::npos);
  EXPECT_EQ(a.Status, 202);
  EXPECT_EQ(a.Body, "partial");
}

TEST(Recoverer, UpgradeRequestsGetNoStatus) {
  auto h = chain([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    // An int has no message to print, so the report gives its type instead.
    throw 42;
    co_return;
  });
  http::Fields headers;
  headers.set("Connection", "Upgrade");
  StderrCapture err;
  auto a = httptest::Call(h, "GET", "/x", {}, headers);
  std::string report = err.Take();
  // Zero means that no status was written, neither by the handler nor by the middleware.
  EXPECT_EQ(a.Status, 0);
  EXPECT_NE(report.find(" panic: exception of type int\n"), std::string::npos) << report;
  // Only the exact value counts.
  headers.set("Connection", "upgrade");
  StderrCapture err2;
  EXPECT_EQ(httptest::Call(h, "GET", "/x", {}, headers).Status, 500);
  err2.Take();
}

TEST(Recoverer, ExceptionsFromOtherThreadsKeepTheirThrowStack) {
  auto h = chain([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
    std::exception_ptr e;
    std::thread t([&] {
      try {
        failDeepInside(1);
      } catch (...) {
        e = std::current_exception();
      }
    });
    // The join orders the write of e before its use here. The rethrow then happens on a thread
    // that never ran failDeepInside, so only a stack kept from the original throw can name it.
    t.join();
    std::rethrow_exception(e);
    co_return;
  });
  StderrCapture err;
  EXPECT_EQ(httptest::Call(h, "GET", "/x").Status, 500);
  std::string report = err.Take();
  auto first = report.find("  > ");
  ASSERT_NE(first, std::string::npos) << report;
  EXPECT_NE(report.substr(first, report.find('\n', first) - first).find("failDeepInside"),
            std::string::npos)
      << report;
}

}  // namespace
