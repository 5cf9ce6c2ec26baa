/*
 * Checks the request log in three stages: the text of one line, the middleware that fills an entry
 * from a served request, and the LineWriter that puts lines on a file descriptor. The text tests
 * vary one fixed sample entry and compare the result, colour codes included. The middleware test
 * sends requests through a router and reads the lines back from a pipe. The writer tests use a
 * pipe shared by several threads, then /dev/null and a temporary file to see when colour is used.
 */
#include "lib/http/request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "http/support.h"
#include "lib/http/router.h"

namespace {

using namespace std::chrono_literals;

// Takes calendar values and shifts them to what std::tm expects: 2024 becomes 124 and March
// becomes 2.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime decide whether daylight saving applies, so the expected local time holds in
  // whatever zone the test runs.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

http::RequestLogEntry sample() {
  http::RequestLogEntry e;
  // The extra 250ms must not show: the line prints whole seconds, 07:05:01.
  e.When = localTime(2024, 3, 9, 7, 5, 1) + 250ms;
  e.Method = "GET";
  e.Host = "localhost:8080";
  e.Target = "/api/servers?x=1";
  e.Proto = "HTTP/1.1";
  e.RemoteAddr = "127.0.0.1:53422";
  e.Status = 200;
  e.Bytes = 57;
  e.Elapsed = 1234567ns;
  return e;
}

TEST(RequestLogLine, PlainForm) {
  std::string line;
  http::AppendRequestLogLine(line, sample(), false);
  EXPECT_EQ(line,
            "2024/03/09 07:05:01 \"GET http://localhost:8080/api/servers?x=1 HTTP/1.1\" from "
            "127.0.0.1:53422 - 200 57B in 1.234567ms\n");
}

TEST(RequestLogLine, StatusAndDurationForms) {
  struct Case {
    int Status;
    std::chrono::nanoseconds Elapsed;
    bool TLS;
    std::string Tail;
  };
  // A status is padded to three digits, so 0 gives 000 and 99 gives 099. A duration takes the unit
  // that fits and drops trailing zeros: 1500ns is 1.5µs and 62500ms is 1m2.5s.
  for (const Case& c :
       {Case{0, 0ns, false, "- 000 57B in 0s\n"}, Case{404, 850ns, false, "- 404 57B in 850ns\n"},
        Case{500, 1500ns, false, "- 500 57B in 1.5µs\n"},
        Case{201, 62500ms, false, "- 201 57B in 1m2.5s\n"},
        Case{99, 3s, true, "- 099 57B in 3s\n"}}) {
    auto e = sample();
    e.Status = c.Status;
    e.Elapsed = c.Elapsed;
    e.TLS = c.TLS;
    std::string line;
    http::AppendRequestLogLine(line, e, false);
    EXPECT_TRUE(line.ends_with(c.Tail)) << line;
    // The date, the time and their spaces take 20 characters, so the opening quote is at index 20;
    // TLS changes only the scheme after it.
    EXPECT_EQ(line.find(c.TLS ? "\"GET https://" : "\"GET http://"), 20u) << line;
  }
}

TEST(RequestLogLine, ColouredForm) {
  std::string line;
  auto e = sample();
  http::AppendRequestLogLine(line, e, true);
  EXPECT_EQ(
      line,
      "2024/03/09 07:05:01 \x1b[36m\"\x1b[0m\x1b[35;1mGET\x1b[0m \x1b[36mhttp://localhost:8080"
      "/api/servers?x=1 HTTP/1.1\"\x1b[0m from 127.0.0.1:53422 - \x1b[32;1m200\x1b[0m"
      "\x1b[34;1m 57B\x1b[0m in \x1b[32m1.234567ms\x1b[0m\n");
  struct Case {
    int Status;
    std::chrono::nanoseconds Elapsed;
    std::string StatusCode, TimeCode;
  };
  // The status colour follows its hundreds digit. The times sit on the limits: 499ms is green,
  // 500ms and 4999ms are yellow, and 5s is red.
  for (const Case& c :
       {Case{101, 499ms, "\x1b[34;1m", "\x1b[32m"}, Case{302, 500ms, "\x1b[36;1m", "\x1b[33m"},
        Case{404, 4999ms, "\x1b[33;1m", "\x1b[33m"}, Case{503, 5s, "\x1b[31;1m", "\x1b[31m"}}) {
    e.Status = c.Status;
    e.Elapsed = c.Elapsed;
    // The formatter appends, so without this a search could match text left by an earlier case.
    line.clear();
    http::AppendRequestLogLine(line, e, true);
    EXPECT_NE(line.find(c.StatusCode + std::to_string(c.Status)), std::string::npos) << line;
    EXPECT_NE(line.find(" in " + c.TimeCode), std::string::npos) << line;
  }
}

// "YYYY/MM/DD HH:MM:SS ".
bool looksLikeDate(const std::string& s) {
  // Here d stands for any digit and every other character for itself. The sizes are compared
  // first, so one index is valid in both strings.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  return true;
}

// Reads what the logger wrote to a pipe.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // The pipe does not block, so once it is empty read returns -1 and the loop ends although the
    // write end is still open. On a blocking pipe this would wait forever.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(RequestLogger, RecordsStatusBytesAndRequest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  auto out = std::make_shared<const http::LineWriter>(fds[1]);
  EXPECT_FALSE(out->Colour());  // a pipe is no terminal

  http::Router r;
  r.Use(http::RequestLogger(out));
  // The log shows 57B for these 56 characters, so it counts the body as written, not the text
  // passed in.
  r.Get("/json", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    http::WriteJSON(w, 200, std::string(56, 'x'), true);
    co_return;
  });
  // A handler that writes nothing is logged with status 000 and 0B.
  r.Get("/silent",
        [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; });
  // Writing a body without setting a status is logged as 200.
  r.Get("/body", [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.Write("abc");
    co_return;
  });
  auto h = r.Build();
  http::Fields headers;
  headers.set("Host", "example.test");
  httptest::Call(h, "GET", "/json?q=%20", {}, headers);
  httptest::Call(h, "GET", "/silent", {}, headers);
  httptest::Call(h, "GET", "/body", {}, headers);
  // No route matches, yet the request is logged with the router's own 404 answer, so the
  // middleware also covers unmatched requests.
  httptest::Call(h, "DELETE", "/none", {}, headers);
  std::string logged = drain(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);

  // Each line: the date, then the fixed part, then the duration.
  std::vector<std::string> got;
  std::size_t pos = 0;
  while (pos < logged.size()) {
    std::size_t end = logged.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = logged.substr(pos, end - pos);
    pos = end + 1;
    ASSERT_GT(line.size(), 20u);
    EXPECT_TRUE(looksLikeDate(line.substr(0, 20))) << line;
    // The duration differs from run to run, so the line is cut at its last " in " and only the
    // part between the date and that point is compared.
    std::size_t in = line.rfind(" in ");
    ASSERT_NE(in, std::string::npos) << line;
    EXPECT_FALSE(line.substr(in + 4).empty());
    got.push_back(line.substr(20, in - 20));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "\"GET http://example.test/json?q=%20 HTTP/1.1\" from 192.0.2.1:1234 - 200 57B",
                "\"GET http://example.test/silent HTTP/1.1\" from 192.0.2.1:1234 - 000 0B",
                "\"GET http://example.test/body HTTP/1.1\" from 192.0.2.1:1234 - 200 3B",
                "\"DELETE http://example.test/none HTTP/1.1\" from 192.0.2.1:1234 - 404 19B"}))
      << logged;
}

TEST(LineWriter, BufferedKeepsEveryLineWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // The reader has to run alongside the writers, because a pipe holds a limited amount and a full
  // one would block them.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int threads = 8, lines = 2000;
  {
    // The inner scope destroys the writer before its descriptor is closed; that close then gives
    // the reader its end of file.
    auto w = http::LineWriter::Buffered(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        // The padding length follows from i alone, so the reading side can work it out again: 500
        // gives 9000 characters and 38 gives one.
        for (int i = 0; i < lines; ++i) {
          // Now and then a line longer than one pipe write.
          std::string pad(i % 500 == 0 ? 9000 : i % 37, 'x');
          w->WriteLine("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad + "\n");
        }
      });
    for (auto& th : writers) th.join();
    w->Flush();
  }  // the writer's thread ends here
  ::close(fds[1]);
  // Only after this join may got be read here, since the reader thread appends to it without a
  // lock.
  reader.join();
  ::close(fds[0]);
  // Every line arrives whole, and each thread's lines in the order it wrote them.
  std::vector<int> next(threads, 0);
  std::size_t pos = 0, count = 0;
  while (pos < got.size()) {
    std::size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(pos, end - pos);
    pos = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < threads);
    // Lines of different threads may mix, but within one thread the numbers must rise by one, so a
    // lost, repeated or swapped line fails here.
    EXPECT_EQ(i, next[t]) << line.substr(0, 40);
    next[t] = i + 1;
    // The padding starts after the second space. When it is empty the line ends with that space,
    // and substr at the line's end gives an empty string.
    std::string pad = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    EXPECT_EQ(pad, std::string(i % 500 == 0 ? 9000 : i % 37, 'x'));
    ++count;
  }
  // The total of 16000 also catches lines missing at the end of a thread's run, which the order
  // check cannot notice.
  EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
}

TEST(LineWriter, ColourOnlyOnCharacterDevices) {
  // /dev/null is a character device, so it can take the place of a terminal here.
  int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(http::LineWriter(fd).Colour());
  ::close(fd);
  // An array and not a literal, because mkstemp writes the chosen name over the X characters.
  char path[] = "/tmp/http_log_XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(http::LineWriter(file).Colour());
  http::LineWriter(file).WriteLine("one line\n");
  ::close(file);
  ::unlink(path);
}

}  // namespace
