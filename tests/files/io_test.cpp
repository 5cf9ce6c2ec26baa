#include "lib/files/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/files/error.h"
#include "support.h"

namespace {

using namespace filestest;

// SIGUSR1 with a handler and without SA_RESTART, so a read or write blocked in the kernel returns
// early: with what it transferred so far, or with EINTR when that was nothing.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { caught.fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    caught = 0;
  }
  ~Interrupts() { ::sigaction(SIGUSR1, &old_, nullptr); }
  static inline std::atomic<int> caught{0};

 private:
  struct sigaction old_ {};
};

std::string procText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until thread `tid` sleeps in the system call `nr`; false once `done` is set first.
bool blockedIn(pid_t tid, long nr, const std::atomic<bool>& done) {
  std::string task = "/proc/self/task/" + std::to_string(tid);
  while (!done.load()) {
    std::string call = procText(task + "/syscall");
    std::string stat = procText(task + "/stat");
    std::size_t paren = stat.rfind(')');
    bool sleeping = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    if (sleeping && call.starts_with(std::to_string(nr) + " ")) return true;
    std::this_thread::yield();
  }
  return false;
}

// Joins `thread` on every way out of a test, after `unblock` let it finish.
struct Joined {
  std::thread& Thread;
  std::function<void()> Unblock;
  ~Joined() {
    if (!Thread.joinable()) return;
    Unblock();
    Thread.join();
  }
};

// The handler runs when the interrupted call has returned.
void waitCaught(int n) {
  while (Interrupts::caught.load() < n) std::this_thread::yield();
}

struct Pipe {
  int Read = -1, Write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Read = fds[0];
    Write = fds[1];
  }
  ~Pipe() {
    if (Read >= 0) ::close(Read);
    CloseWrite();
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A write blocked on a full pipe is interrupted by a signal, once after it moved part of the data
// (a short write) and once before it moved anything (EINTR): all of it arrives, in order.
TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
  for (bool prefilled : {false, true}) {
    SCOPED_TRACE(prefilled ? "interrupted before any byte moved" : "interrupted after a part");
    Interrupts interrupts;
    Pipe p;
    ASSERT_GE(::fcntl(p.Write, F_SETPIPE_SZ, 4096), 0);
    std::string head;
    if (prefilled) {
      // Fill the pipe to the brim without blocking, then block again.
      int flags = ::fcntl(p.Write, F_GETFL);
      ::fcntl(p.Write, F_SETFL, flags | O_NONBLOCK);
      std::string chunk(512, 'p');
      while (::write(p.Write, chunk.data(), chunk.size()) > 0) head += chunk;
      ::fcntl(p.Write, F_SETFL, flags);
    }
    std::string data = pattern(256 * 1024);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::optional<base::Result<void>> written;
    std::thread writer([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      written = files::WriteAll(p.Write, data, "pipe");
      p.CloseWrite();
      done = true;
    });
    Joined joined{writer, [&] { (void)files::ReadAll(p.Read); }};
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(blockedIn(tid, SYS_write, done));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    waitCaught(1);
    ASSERT_TRUE(blockedIn(tid, SYS_write, done));  // writing again, not given up

    auto got = files::ReadAll(p.Read, "pipe");
    writer.join();
    ASSERT_TRUE(written.has_value() && written->has_value());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), head.size() + data.size());
    EXPECT_TRUE(*got == head + data);
  }
}

TEST(ReadAll, GoesOnAfterAnInterruption) {
  Interrupts interrupts;
  Pipe p;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::optional<base::Result<std::string>> got;
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = files::ReadAll(p.Read, "pipe");
    done = true;
  });
  Joined joined{reader, [&] { p.CloseWrite(); }};
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(blockedIn(tid, SYS_read, done));
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  waitCaught(1);
  ASSERT_TRUE(blockedIn(tid, SYS_read, done));
  std::string data = pattern(100000);
  ASSERT_TRUE(files::WriteAll(p.Write, data));
  p.CloseWrite();
  reader.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == data);
}

TEST(WriteAll, FailureNamesTheFile) {
  Pipe p;
  ::close(p.Read);
  p.Read = -1;
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = files::WriteAll(p.Write, "x", "the pipe");
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write the pipe: Broken pipe");
  EXPECT_EQ(files::ErrnoOf(r.error()), EPIPE);
}

TEST(PWriteAll, WritesAtTheOffsetAndLeavesThePosition) {
  TempDir dir;
  std::string path = dir / "f";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(files::WriteAll(fd, "0123456789"));
  ASSERT_TRUE(files::PWriteAll(fd, "abc", 3));
  ASSERT_TRUE(files::PWriteAll(fd, "XY", 12));  // beyond the end: a hole in between
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  char buf[16] = {};
  auto n = files::PRead(fd, std::span<char>(buf, sizeof buf), 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string("2abc6789\0\0XY", 12));
  auto end = files::PRead(fd, std::span<char>(buf, sizeof buf), 14);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ::close(fd);
}

TEST(ReadFile, WholeFileOrTheStepThatFailed) {
  TempDir dir;
  std::string big = pattern(300000);
  WriteFile(dir / "big", big);
  auto got = files::ReadFile(dir / "big");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);
  WriteFile(dir / "empty", "");
  EXPECT_EQ(files::ReadFile(dir / "empty").value(), "");

  auto missing = files::ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": No such file or directory");
  auto directory = files::ReadFile(dir.Str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.Str() + ": Is a directory");
}

}  // namespace
