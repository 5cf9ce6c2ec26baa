#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

// Writes whole lines to a file descriptor; a line is never split across writes, so lines of
// concurrent requests and of other writers to the same descriptor never interleave.
//
// A direct writer makes one write per line on the caller's thread. A buffered one hands lines
// to a thread of its own, which writes each line whole and, when lines queue up under load, sends
// those queued with one write of at most 4096 bytes (the size a pipe writes in one piece): many
// threads writing one file each for themselves wait on the file's lock in the kernel. After each
// batch it lets lines gather for a millisecond, so that a line arriving while it is busy wakes
// nobody; a line after a quiet spell goes out at once.
class LineWriter {
 public:
  // Colours are used when `fd` is a character device (a terminal).
  explicit LineWriter(int fd);
  LineWriter(int fd, bool colour);
  static std::shared_ptr<LineWriter> Buffered(int fd);
  ~LineWriter();  // writes what is queued
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  bool Colour() const { return colour_; }
  void WriteLine(std::string_view line) const;  // `line` ends with its line feed
  // Returns once every line handed over so far has been written.
  void Flush() const;

 private:
  struct Queue;
  int fd_;
  bool colour_;
  std::unique_ptr<Queue> queue_;
};

// What the request log says about one request.
struct RequestLogEntry {
  std::chrono::system_clock::time_point When;  // when the line is written
  std::string_view Method;
  bool TLS = false;
  std::string_view Host;
  std::string_view Target;
  std::string_view Proto;
  std::string_view RemoteAddr;
  int Status = 0;
  std::size_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{};
};

// Appends the request-log line with its line feed:
// `2024/01/02 15:04:05 "GET http://host/path HTTP/1.1" from 1.2.3.4:5 - 200 2B in 1.2ms`.
void AppendRequestLogLine(std::string& out, const RequestLogEntry& e, bool colour);

// The request logger: one line per request after the rest of the chain returned.
Middleware RequestLogger(std::shared_ptr<const LineWriter> out);

}  // namespace http
