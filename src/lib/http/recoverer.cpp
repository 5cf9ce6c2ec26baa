#include "lib/http/recoverer.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/request_log.h"
#include "lib/http/response.h"

namespace http {

namespace {

// Stacks of the most recent throws, by the address of the thrown object. An exception that
// escapes a coroutine is rethrown where the coroutine is awaited, after its frames are gone, so
// the stack has to be taken at the throw. Taking it is cheap (return addresses only); naming the
// frames happens only for a report.
constexpr int maxFrames = 64;
struct ThrowTrace {
  const void* Object = nullptr;
  int Frames = 0;
  std::array<void*, maxFrames> Stack{};
};
std::mutex tracesMutex;
std::array<ThrowTrace, 64> traces;
std::size_t nextTrace = 0;

[[gnu::noinline]] void recordThrow(const void* object) {
  ThrowTrace t;
  t.Object = object;
  t.Frames = backtrace(t.Stack.data(), maxFrames);
  std::lock_guard lock(tracesMutex);
  traces[nextTrace++ % traces.size()] = t;
}

bool findThrow(const void* object, ThrowTrace& out) {
  std::lock_guard lock(tracesMutex);
  for (std::size_t i = 0; i < traces.size() && i < nextTrace; ++i) {
    const ThrowTrace& t = traces[(nextTrace - 1 - i) % traces.size()];
    if (t.Object == object && t.Frames > 0) {
      out = t;
      return true;
    }
  }
  return false;
}

std::string demangle(const char* name) {
  if (!name) return "??";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// Names frames from the program's debug information (the compiler's own libbacktrace), which
// also knows functions without exported symbols and inlined calls.
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct FrameLines {
  std::vector<std::string> Lines;
};

void describeFrame(void* pc, bool returnAddress, FrameLines& out) {
  auto addr = reinterpret_cast<std::uintptr_t>(pc) - (returnAddress ? 1 : 0);
  std::size_t before = out.Lines.size();
  backtrace_pcinfo(
      symbolizer(), addr,
      [](void* data, std::uintptr_t, const char* file, int line, const char* fn) -> int {
        if (!fn) return 0;
        auto& lines = static_cast<FrameLines*>(data)->Lines;
        std::string s = demangle(fn);
        if (file) s += "\n        " + std::string(file) + ":" + std::to_string(line);
        lines.push_back(std::move(s));
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  if (out.Lines.size() > before) return;
  // No debug information: the symbol table, then the address.
  Dl_info info{};
  if (dladdr(pc, &info) && info.dli_sname) {
    out.Lines.push_back(demangle(info.dli_sname) + " (" + (info.dli_fname ? info.dli_fname : "?") +
                        ")");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "?? %p (%s)", pc,
                info.dli_fname ? info.dli_fname : "unknown object");
  out.Lines.emplace_back(text);
}

void* objectOf(const std::exception_ptr& e) {
  // An exception_ptr holds the address of the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

std::string describeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? "exception of type " + demangle(t->name()) : std::string("unknown exception");
  }
}

boost::asio::awaitable<void> recoverRequest(const Handler* next, ResponseWriter& w, Request& req) {
  std::exception_ptr failure;
  try {
    co_await (*next)(w, req);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::string report = PanicReport(failure);
  LineWriter(2, false).WriteLine(report);
  if (req.Header("Connection") == "Upgrade") co_return;
  if (w.Status() == 0) w.WriteHeader(500);
}

}  // namespace

std::string PanicReport(const std::exception_ptr& e) {
  std::string out = "\n panic: " + describeException(e) + "\n\n";
  ThrowTrace t;
  if (!findThrow(objectOf(e), t)) {
    // Thrown where no stack was taken: show where it is handled instead.
    t.Frames = backtrace(t.Stack.data(), maxFrames);
  }
  FrameLines frames;
  for (int i = 0; i < t.Frames; ++i) describeFrame(t.Stack[i], i > 0, frames);
  // The frames of taking the stack come first; the failing frame follows them.
  auto capturing = [](const std::string& f) {
    return f.starts_with("__cxa_throw") || f.starts_with("__cxxabiv1::__cxa_throw") ||
           f.find("recordThrow") != std::string::npos ||
           f.find("PanicReport") != std::string::npos || f.starts_with("__interceptor_backtrace") ||
           f.starts_with("backtrace\n");
  };
  std::size_t skip = 0;
  for (std::size_t i = 0; i < frames.Lines.size() && i < 8; ++i)
    if (capturing(frames.Lines[i])) skip = i + 1;
  bool first = true;
  for (std::size_t i = skip; i < frames.Lines.size(); ++i) {
    const std::string& line = frames.Lines[i];
    out += first ? "  > " : "    ";
    first = false;
    out += line;
    out += '\n';
  }
  return out;
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    auto shared = std::make_shared<const Handler>(std::move(next));
    return
        [shared](ResponseWriter& w, Request& req) { return recoverRequest(shared.get(), w, req); };
  };
}

}  // namespace http

// Every throw in the process passes here first, so that the recoverer can show where a failure
// was thrown.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  http::recordThrow(object);
  real(object, type, destructor);
  std::abort();
}
}  // namespace __cxxabiv1
