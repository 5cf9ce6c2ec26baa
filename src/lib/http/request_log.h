#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

// Writes whole lines to a file descriptor, each with one write, so that lines of concurrent
// requests and of other writers to the same descriptor never interleave.
class LineWriter {
 public:
  // Colours are used when `fd` is a character device (a terminal).
  explicit LineWriter(int fd);
  LineWriter(int fd, bool colour) : fd_(fd), colour_(colour) {}
  bool Colour() const { return colour_; }
  void WriteLine(std::string_view line) const;  // `line` ends with its line feed

 private:
  int fd_;
  bool colour_;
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
// The same on standard output.
Middleware RequestLogger();

}  // namespace http
