#include "lib/http/request_log.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "lib/base/time.h"
#include "lib/files/io.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace http {

namespace {

constexpr std::string_view reset = "\x1b[0m";

void coloured(std::string& out, bool colour, std::string_view code, std::string_view text) {
  if (!colour) {
    out += text;
    return;
  }
  out += code;
  out += text;
  out += reset;
}

// "YYYY/MM/DD HH:MM:SS " in local time. Formatting the local time takes a lock inside the C
// library, so each thread keeps the text of the current second.
void appendDate(std::string& out, std::chrono::system_clock::time_point when) {
  struct Cache {
    std::time_t Second = -1;
    char Text[32];
    std::size_t Size = 0;
  };
  thread_local Cache cache;
  std::time_t s = std::chrono::system_clock::to_time_t(when);
  if (s != cache.Second) {
    std::tm tm{};
    localtime_r(&s, &tm);
    cache.Size = std::strftime(cache.Text, sizeof cache.Text, "%Y/%m/%d %H:%M:%S ", &tm);
    cache.Second = s;
  }
  out.append(cache.Text, cache.Size);
}

std::string_view statusColour(int status) {
  if (status < 200) return "\x1b[34;1m";
  if (status < 300) return "\x1b[32;1m";
  if (status < 400) return "\x1b[36;1m";
  if (status < 500) return "\x1b[33;1m";
  return "\x1b[31;1m";
}

std::string_view elapsedColour(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  if (d < 500ms) return "\x1b[32m";
  if (d < 5s) return "\x1b[33m";
  return "\x1b[31m";
}

bool isCharDevice(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// A failure has nowhere left to be reported.
void writeAll(int fd, std::string_view bytes) { (void)files::WriteAll(fd, bytes); }

}  // namespace

struct LineWriter::Queue {
  static constexpr std::size_t maxWrite = 4096;
  static constexpr std::size_t maxPending = std::size_t{4} << 20;
  static constexpr auto napTime = std::chrono::milliseconds(1);

  std::mutex Mutex;
  std::condition_variable Work;      // lines arrived, or stop
  std::condition_variable Progress;  // lines written
  std::string Pending;
  bool Idle = true;  // the writer waits for work
  bool Stop = false;
  std::thread Writer;

  void run(int fd) {
    std::string batch;
    std::unique_lock lock(Mutex);
    for (;;) {
      Work.wait(lock, [&] { return !Pending.empty() || Stop; });
      if (Pending.empty()) return;
      Idle = false;
      batch.swap(Pending);
      lock.unlock();
      Progress.notify_all();  // room for producers that waited
      std::string_view rest = batch;
      while (!rest.empty()) {
        // Whole lines, at most maxWrite bytes; a longer line goes alone.
        std::size_t cut =
            rest.size() <= maxWrite ? rest.size() : rest.rfind('\n', maxWrite - 1) + 1;
        if (cut == 0 || cut > rest.size()) cut = rest.find('\n') + 1;
        if (cut == 0 || cut > rest.size()) cut = rest.size();
        writeAll(fd, rest.substr(0, cut));
        rest.remove_prefix(cut);
      }
      batch.clear();
      if (batch.capacity() > maxPending) std::string().swap(batch);
      lock.lock();
      // A moment for lines to gather before the next batch. The writer is not idle meanwhile, so
      // nobody wakes it: under load the producers never pay for a wake-up, and a batch takes
      // what a millisecond brings instead of a line or two.
      Work.wait_for(lock, napTime, [&] { return Stop; });
      Idle = Pending.empty();
      if (Idle) Progress.notify_all();
    }
  }
};

LineWriter::LineWriter(int fd) : fd_(fd), colour_(isCharDevice(fd)) {}

LineWriter::LineWriter(int fd, bool colour) : fd_(fd), colour_(colour) {}

std::shared_ptr<LineWriter> LineWriter::Buffered(int fd) {
  auto w = std::make_shared<LineWriter>(fd);
  w->queue_ = std::make_unique<Queue>();
  Queue* q = w->queue_.get();
  q->Writer = std::thread([q, fd] { q->run(fd); });
  return w;
}

LineWriter::~LineWriter() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->Mutex);
    queue_->Stop = true;
  }
  queue_->Work.notify_one();
  queue_->Writer.join();
}

void LineWriter::WriteLine(std::string_view line) const {
  if (!queue_) {
    writeAll(fd_, line);
    return;
  }
  bool wake;
  {
    std::unique_lock lock(queue_->Mutex);
    // A descriptor that does not drain holds its writers back instead of memory growing.
    queue_->Progress.wait(lock, [&] { return queue_->Pending.size() < Queue::maxPending; });
    queue_->Pending.append(line);
    wake = queue_->Idle;
  }
  if (wake) queue_->Work.notify_one();
}

void LineWriter::Flush() const {
  if (!queue_) return;
  std::unique_lock lock(queue_->Mutex);
  queue_->Progress.wait(lock, [&] { return queue_->Pending.empty() && queue_->Idle; });
}

void AppendRequestLogLine(std::string& out, const RequestLogEntry& e, bool colour) {
  appendDate(out, e.When);
  coloured(out, colour, "\x1b[36m", "\"");
  coloured(out, colour, "\x1b[35;1m", e.Method);
  out += ' ';
  if (colour) out += "\x1b[36m";
  out += e.TLS ? "https://" : "http://";
  out += e.Host;
  out += e.Target;
  out += ' ';
  out += e.Proto;
  out += '"';
  if (colour) out += reset;
  out += " from ";
  out += e.RemoteAddr;
  out += " - ";
  char status[8];
  auto sn = fmt::format_to_n(status, sizeof status, "{:03d}", e.Status).size;
  coloured(out, colour, statusColour(e.Status), std::string_view(status, sn));
  char bytes[32];
  auto bn = fmt::format_to_n(bytes, sizeof bytes, " {}B", e.Bytes).size;
  coloured(out, colour, "\x1b[34;1m", std::string_view(bytes, bn));
  out += " in ";
  coloured(out, colour, elapsedColour(e.Elapsed), base::FormatDuration(e.Elapsed));
  out += '\n';
}

namespace {

boost::asio::awaitable<void> logRequest(const Handler* next, const LineWriter* out,
                                        ResponseWriter& w, Request& req) {
  auto start = std::chrono::steady_clock::now();
  co_await (*next)(w, req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  RequestLogEntry e;
  e.When = std::chrono::system_clock::now();
  e.Method = req.Method();
  e.TLS = req.TLS();
  e.Host = req.Host();
  e.Target = req.Target();
  e.Proto = req.Proto();
  e.RemoteAddr = req.RemoteAddr();
  e.Status = w.Status();
  e.Bytes = w.BytesWritten();
  e.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  // Built and written between two suspensions, so a buffer per thread serves every request.
  thread_local std::string line;
  line.clear();
  AppendRequestLogLine(line, e, out->Colour());
  out->WriteLine(line);
}

}  // namespace

Middleware RequestLogger(std::shared_ptr<const LineWriter> out) {
  return [out](Handler next) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(next));
    return [shared, out](ResponseWriter& w, Request& req) {
      return logRequest(shared.get(), out.get(), w, req);
    };
  };
}

}  // namespace http
