/*
 * Drives the logger through its public calls and compares what it writes with exact expected JSON
 * lines. A Capture has to exist before a test logs, because its constructor redirects the logger's
 * output descriptor to an in-memory file and its destructor puts the earlier one back. The time
 * member changes from run to run, so it is checked for form and cut off before the comparison.
 * Calls that end the process run in a death test's child. A sink, once set, takes the records
 * instead of the descriptor until a null pointer clears it.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Sends the log to an in-memory file for the test's lifetime and reads back what was written.
class Capture {
 public:
  // SetOutputFd hands back the descriptor in use before, which is kept for the destructor. The
  // setting belongs to the whole process, so nested captures must end in reverse order.
  Capture() : fd_(memfd_create("log_test", 0)) { previous_ = logging::SetOutputFd(fd_); }
  ~Capture() {
    // Restored before the close, so that no later record goes to a closed descriptor number, which
    // the system may reuse for another file.
    logging::SetOutputFd(previous_);
    close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      // An explicit offset leaves the file position alone. The logger writes through this same
      // descriptor, and a moved position would change where its next record lands.
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    // The newline that ends the last record adds no empty line, so the count equals the number of
    // records. A raw newline inside a record would show up as one line too many.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int fd_;
  int previous_;
};

// True when `t` is RFC 3339 with up to nine fraction digits, none of them a trailing zero.
bool isRFC3339(std::string_view t) {
  // Answers false when the range runs past the end, so callers may ask about a position without
  // checking the size first.
  auto digitsAt = [&](std::size_t pos, std::size_t n) {
    if (pos + n > t.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size()) return false;
  // A 'd' in the shape stands for any digit and other characters for themselves. Ranges are not
  // checked: month 99 would pass.
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !digitsAt(i, 1) : t[i] != shape[i]) return false;
  std::size_t pos = shape.size();
  if (pos < t.size() && t[pos] == '.') {
    // Moves past the point first, so start marks the first fraction digit. For ".25Z" the loop
    // leaves pos two past start; a bare point, ten digits or ".250" are refused.
    std::size_t start = ++pos;
    while (digitsAt(pos, 1)) ++pos;
    if (pos == start || pos - start > 9 || t[pos - 1] == '0') return false;
  }
  std::string_view zone = t.substr(pos);
  // The size test comes first and keeps the fixed indexes of the "+02:00" form within bounds.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         digitsAt(pos + 1, 2) && zone[3] == ':' && digitsAt(pos + 4, 2));
}

// The record without its "time" member, after checking that member's form.
std::string withoutTime(const std::string& line) {
  const std::string_view head = R"({"time":")";
  std::size_t end = line.find('"', head.size());
  // ASSERT macros need a function returning void, so the failure is only recorded here and the
  // next line has to return by itself.
  EXPECT_TRUE(line.starts_with(head) && end != std::string::npos) << line;
  if (end == std::string::npos) return line;
  EXPECT_TRUE(isRFC3339(std::string_view(line).substr(head.size(), end - head.size()))) << line;
  EXPECT_EQ(line.substr(end, 2), "\",") << line;
  // Skips the closing quote and the comma, then puts the brace back: {"time":"T","msg":""} becomes
  // {"msg":""}.
  return "{" + line.substr(end + 2);
}

TEST(Log, RecordLayoutAndAttributeKinds) {
  Capture cap;
  base::Error err = base::Wrap("failed to ping", base::Error("said \"no\"\nthen left"));
  std::string owned = "owned";
  // The two integer limits must come out digit for digit, which a detour through double would
  // spoil. A whole double loses its fraction, 3.0 giving 3, and durations are written in
  // nanoseconds, 1500 microseconds giving 1500000.
  logging::Info("hello", {{"text", "plain"},
                          {"owned", owned},
                          {"view", std::string_view("v")},
                          {"int", -5},
                          {"int64", std::numeric_limits<std::int64_t>::min()},
                          {"uint64", std::numeric_limits<std::uint64_t>::max()},
                          {"double", 1.5},
                          {"whole", 3.0},
                          {"bool", true},
                          {"null", nullptr},
                          {"error", err},
                          {"latency", std::chrono::microseconds(1500)}});
  logging::Warn("Poller: failed to ping server", {{"server", "Main"}, {"address", "a:1"}});
  logging::Error("Failed to start server", {{"error", base::Error("listen tcp :8080: in use")}});
  logging::Info("");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u) << cap.Text();
  EXPECT_EQ(withoutTime(lines[0]),
            R"({"level":"INFO","msg":"hello","text":"plain","owned":"owned","view":"v","int":-5,)"
            R"("int64":-9223372036854775808,"uint64":18446744073709551615,"double":1.5,)"
            R"("whole":3,"bool":true,"null":null,)"
            R"("error":"failed to ping: said \"no\"\nthen left","latency":1500000})");
  EXPECT_EQ(
      withoutTime(lines[1]),
      R"({"level":"WARN","msg":"Poller: failed to ping server","server":"Main","address":"a:1"})");
  EXPECT_EQ(
      withoutTime(lines[2]),
      R"({"level":"ERROR","msg":"Failed to start server","error":"listen tcp :8080: in use"})");
  EXPECT_EQ(withoutTime(lines[3]), R"({"level":"INFO","msg":""})");
  // Lines() gives the same result with or without a final newline, so the raw text is looked at
  // here.
  EXPECT_EQ(cap.Text().back(), '\n');
}

TEST(Log, Escaping) {
  Capture cap;
  // Control bytes, the line separators U+2028 and U+2029 and the invalid byte 0xff must be
  // escaped, while angle brackets, the ampersand, é and 0x7f pass through unchanged.
  logging::Info("q\" b\\ n\n r\r t\t c\x01\x1f <a>&b \xff \xe2\x80\xa8\xe2\x80\xa9 é",
                {{"k\"ey", "\x7f"}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The last piece is not a raw literal because the expected text holds the byte 0x7f itself.
  EXPECT_EQ(
      withoutTime(lines[0]),
      R"({"level":"INFO","msg":"q\" b\\ n\n r\r t\t c\u0001\u001f <a>&b \ufffd \u2028\u2029 é",)"
      "\"k\\\"ey\":\"\x7f\"}");
}

TEST(Log, RecordTimeIsLocalNow) {
  Capture cap;
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  logging::Info("tick");
  auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto v = boost::json::parse(cap.Lines().at(0));
  std::string time(v.at("time").as_string());
  std::tm tm{};
  // strptime returns the first character it did not consume, here the fraction or the zone, and
  // null when the text does not fit. The loop below then steps over the fraction.
  const char* rest = strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(rest, nullptr) << time;
  while (*rest == '.' || (*rest >= '0' && *rest <= '9')) ++rest;
  long offset = 0;
  if (*rest != 'Z') {
    int h = 0, m = 0;
    ASSERT_EQ(sscanf(rest + 1, "%2d:%2d", &h, &m), 2) << time;
    // "+02:00" gives 7200 and "-03:30" gives -12600.
    offset = (h * 3600 + m * 60) * (*rest == '-' ? -1 : 1);
  }
  // timegm reads the fields as UTC, so taking the offset away yields the real instant: 14:00 at
  // +02:00 is 12:00 UTC.
  std::time_t at = timegm(&tm) - offset;
  EXPECT_GE(at, before) << time;
  EXPECT_LE(at, after) << time;
  std::tm local{};
  localtime_r(&at, &local);
  // Compared with the local offset at that very instant, so a change to or from summer time does
  // not matter.
  EXPECT_EQ(offset, local.tm_gmtoff) << time;
}

// Print drops one trailing newline and no more: of two, the first stays in the message as an
// escape.
TEST(Log, PlainLog) {
  Capture cap;
  logging::Print("one line\n");
  logging::Print("two trailing\n\n");
  logging::Print("inner\nbreak");
  logging::Printf("[DB] User {} created with id {}", "steve", 42);
  logging::Printf("internal server error during login: {}", base::Error("db down"));
  logging::Printf("no arguments");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 6u) << cap.Text();
  const char* want[] = {
      R"({"level":"INFO","msg":"one line"})",
      R"({"level":"INFO","msg":"two trailing\n"})",
      R"({"level":"INFO","msg":"inner\nbreak"})",
      R"({"level":"INFO","msg":"[DB] User steve created with id 42"})",
      R"({"level":"INFO","msg":"internal server error during login: db down"})",
      R"({"level":"INFO","msg":"no arguments"})",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(withoutTime(lines[i]), want[i]);
}

TEST(Log, WriteLinePassesBytesThrough) {
  Capture cap;
  logging::WriteLine(
      "2024/03/05 12:00:00 \"GET http://h/health HTTP/1.1\" from 1.2.3.4:5 - 200 2B in 1ms\n");
  logging::Info("after");
  auto lines = cap.Lines();
  // A count of two also shows that WriteLine adds no newline after the one already in the text,
  // since an empty line would make three.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2024/03/05 12:00:00 \"GET http://h/health HTTP/1.1\" from 1.2.3.4:5 - 200 2B in 1ms");
}

// Records from many threads, each longer than a pipe's atomic write, come out whole.
TEST(Log, ConcurrentRecordsNeverInterleave) {
  Capture cap;
  constexpr int threads = 8, perThread = 200;
  const std::string filler(6000, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while threads are already running. The other
    // captures may be references, as the threads are joined before those locals end.
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i)
        logging::Info(filler, {{"thread", t}, {"i", i}, {"tail", "end\nline"}});
    });
  }
  for (auto& th : pool) th.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  // Holds the i expected next from each thread. Threads may mix in any order, but a lost, doubled
  // or swapped record breaks its thread's count.
  std::vector<int> next(threads, 0);
  for (const auto& line : lines) {
    auto v = boost::json::parse(line);
    EXPECT_EQ(v.at("msg").as_string(), filler);
    EXPECT_EQ(v.at("tail").as_string(), "end\nline");
    auto t = v.at("thread").as_int64();
    EXPECT_EQ(v.at("i").as_int64(), next[t]++);  // each thread's records in its own order
  }
}

// The statement runs in a child process, so the descriptor set there needs no restoring in the
// parent. Fatal's record carries level INFO.
TEST(LogDeathTest, FatalWritesThenExitsWithStatusOne) {
  // The child sends its log to standard error, where the death test reads it.
  EXPECT_EXIT(
      {
        logging::SetOutputFd(2);
        logging::Fatal("Unable to ping database: refused\n");
      },
      testing::ExitedWithCode(1), R"("level":"INFO","msg":"Unable to ping database: refused")");
  EXPECT_EXIT(
      {
        logging::SetOutputFd(2);
        logging::Fatalf("Unable to create connection pool: {}", base::Error("bad url"));
      },
      testing::ExitedWithCode(1), R"("msg":"Unable to create connection pool: bad url")");
}

// A sink that holds records back until it is flushed, as a writer thread would.
struct HeldLines {
  std::string Held;
  int WriteTo = 2;
  static void Write(const void* self, std::string_view lines) {
    // The callbacks receive a const pointer, so constness is cast away to change the buffer. That
    // is valid because the HeldLines objects behind it are not const themselves.
    const_cast<HeldLines*>(static_cast<const HeldLines*>(self))->Held.append(lines);
  }
  static void Flush(const void* self) {
    auto* h = const_cast<HeldLines*>(static_cast<const HeldLines*>(self));
    (void)!::write(h->WriteTo, h->Held.data(), h->Held.size());
    // Emptied so that a second flush does not write the same records again.
    h->Held.clear();
  }
};

TEST(Log, RecordsGoToTheSinkWhileOneIsSet) {
  Capture capture;
  HeldLines held;
  const logging::Sink sink{&HeldLines::Write, &HeldLines::Flush, &held};
  logging::SetSink(&sink);
  logging::Info("to the sink", {{"n", 1}});
  logging::Print("plain\n");
  // Taken out before sink and held, both locals, go out of scope.
  logging::SetSink(nullptr);
  logging::Info("direct");
  auto lines = capture.Lines();
  // A single line here shows that records given to the sink are not written to the descriptor as
  // well.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"direct")"), std::string::npos);
  // The raw literal contains a real line break, so a match also shows that the sink receives the
  // record's newline.
  EXPECT_NE(held.Held.find(R"("msg":"to the sink","n":1}
)"), std::string::npos);
  EXPECT_NE(held.Held.find(R"("msg":"plain"})"), std::string::npos);
}

// Leaves the sink set, since Fatal does not return. It is called inside a death test, so the
// parent's logger is not affected.
[[noreturn]] void fatalWithHeldLines() {
  static HeldLines held;
  static const logging::Sink sink{&HeldLines::Write, &HeldLines::Flush, &held};
  logging::SetSink(&sink);
  logging::Info("held back");
  logging::Fatal("Unable to ping database: refused");
}

TEST(LogDeathTest, FatalFlushesTheSinkBeforeTheProcessEnds) {
  // Write only appends to memory, so "held back" can reach standard error only through Flush. The
  // pattern spans the line break and thereby fixes the order of both records.
  EXPECT_EXIT(fatalWithHeldLines(), testing::ExitedWithCode(1),
      R"("msg":"held back"}
.*"msg":"Unable to ping database: refused")");
}

}  // namespace
