#pragma once

#include <fmt/format.h>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

// The process-wide structured log: one JSON object per line on standard output, members "time"
// (local wall clock, RFC 3339 with up to nine fraction digits), "level", "msg", then the
// attributes in the caller's order. Each record is one write(2) under one lock, so records from
// concurrent tasks never interleave.
//
//   logging::Warn("Poller: failed to ping server", {{"server", s.Name}, {"error", err}});
//   logging::Printf("[DB] User {} created", id);   // plain log: an INFO record
namespace logging {

enum class Level { Info, Warn, Error };

// An attribute value. Text is referenced, not copied: it must outlive the logging call, which
// temporaries in the call's argument list do.
class Value {
 public:
  Value(std::nullptr_t = nullptr) : kind_(Kind::Null) {}
  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Value(const char* s) : kind_(s ? Kind::Text : Kind::Null), text_(s ? s : "") {}
  Value(const base::Error& e) : kind_(Kind::Text), text_(e.Text()) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  Value(double d) : kind_(Kind::Double), double_(d) {}
  Value(float f) : kind_(Kind::Double), double_(f) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
           !std::same_as<I, char16_t> && !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>)
      Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      int_ = i;
    } else {
      kind_ = Kind::Uint;
      uint_ = i;
    }
  }
  // Durations as whole nanoseconds.
  template <class R, class P>
  Value(std::chrono::duration<R, P> d)
      : kind_(Kind::Int), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  void AppendTo(std::string& out) const;

 private:
  enum class Kind : std::uint8_t { Null, Text, Bool, Int, Uint, Double };
  Kind kind_;
  union {
    std::string_view text_;
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double double_;
  };
};

struct Attr {
  std::string_view Key;
  Value Val;
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Error, msg, attrs);
}

// Plain log: one INFO record whose message is `line` without one trailing line feed.
void Print(std::string_view line);

template <class... A>
void Printf(fmt::format_string<A...> format, A&&... args) {
  Print(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Writes the plain-log record, then ends the process with status 1 at once (no exit handlers).
[[noreturn]] void Fatal(std::string_view line);

template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
  Fatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Writes `bytes` as they are (the caller ends them with a line feed) to the log's output, through
// the sink when one is set (see SetSink), else with one write under the log's lock: for other
// line-oriented output sharing standard output.
void WriteLine(std::string_view bytes);

// Where records go instead of being written by the thread that logs them: a writer that
// batches whole lines on a thread of its own, so that threads never queue on the log's lock
// behind one another's writes. `Write` takes one or more whole lines; `Flush` returns once all
// of them are written (Fatal calls it before the process ends).
struct Sink {
  void (*Write)(const void* context, std::string_view lines);
  void (*Flush)(const void* context);
  const void* Context;
};
// Sends records to `sink` from now on, or writes them directly again with null. The sink must
// stay valid until it is replaced and no thread logs any more.
void SetSink(const Sink* sink);

// Sends all output to `fd` from now on (standard output, 1, at start) and returns the previous
// descriptor. For tests; the caller keeps ownership of both.
int SetOutputFd(int fd);

}  // namespace logging

// An error formats as its text: logging::Printf("Unable to ping database: {}", err).
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
