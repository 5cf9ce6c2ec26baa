/*
 * Writes log records as single lines of JSON. Log builds the whole line in a per-thread buffer and
 * passes it to emit in one call, which gives it to the installed sink or, without one, to the
 * output descriptor. The mutex covers only the descriptor path, so a sink can be called from
 * several threads at once.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "lib/base/time.h"
#include "lib/files/io.h"
#include "lib/json/text.h"

namespace logging {

namespace {

std::mutex outputMutex;
std::atomic<int> outputFd{STDOUT_FILENO};

void writeAll(std::string_view bytes) {
  std::lock_guard lock(outputMutex);
  // A failure has nowhere left to be reported.
  (void)files::WriteAll(outputFd.load(std::memory_order_relaxed), bytes);
}

// Not owned: the sink must stay alive while any thread may still log. The acquire loads pair with
// the release in SetSink, so a thread that sees the pointer also sees the sink's contents.
std::atomic<const Sink*> currentSink{nullptr};

void emit(std::string_view bytes) {
  if (const Sink* s = currentSink.load(std::memory_order_acquire))
    s->Write(s->Context, bytes);
  else
    writeAll(bytes);
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

template <class I>
void appendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Text:
      json::AppendQuoted(out, text_, json::Escaping::Log);
      break;
    case Kind::Bool:
      out += bool_ ? "true" : "false";
      break;
    case Kind::Int:
      appendInteger(out, int_);
      break;
    case Kind::Uint:
      appendInteger(out, uint_);
      break;
    case Kind::Double:
      json::AppendDouble(out, double_);
      break;
  }
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // One buffer per thread: a record costs no allocation once the buffer has grown.
  thread_local std::string buf;
  buf.clear();
  buf += "{\"time\":\"";
  buf += base::FormatRFC3339(base::Timestamp::Now());
  buf += "\",\"level\":\"";
  buf += levelName(level);
  buf += "\",\"msg\":";
  json::AppendQuoted(buf, msg, json::Escaping::Log);
  for (const Attr& a : attrs) {
    buf += ',';
    json::AppendQuoted(buf, a.Key, json::Escaping::Log);
    buf += ':';
    a.Val.AppendTo(buf);
  }
  buf += "}\n";
  emit(buf);
  // Swapping with an empty string really frees the memory, which clear() would not, so one huge
  // record does not leave its thread holding more than 64 KiB.
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);
}

void Print(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Log(Level::Info, line);
}

void Fatal(std::string_view line) {
  Print(line);
  // _Exit runs no destructors or atexit handlers, so whatever the sink still buffers has to be
  // flushed first.
  if (const Sink* s = currentSink.load(std::memory_order_acquire)) s->Flush(s->Context);
  std::_Exit(1);
}

void WriteLine(std::string_view bytes) { emit(bytes); }

void SetSink(const Sink* sink) { currentSink.store(sink, std::memory_order_release); }

// Returns the previous descriptor so the caller can restore it; neither one is closed.
int SetOutputFd(int fd) { return outputFd.exchange(fd); }

}  // namespace logging
