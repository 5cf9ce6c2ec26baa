// The streaming multipart/form-data parser: a Content-Type and a body from the fuzzer, small
// allowances so that spooling, the sink and every limit are reached.
//
// Checks beyond the sanitizers: the form does not depend on how the body is cut into pieces nor
// on what follows the final boundary, a file's recorded size is what its readers give, a sink
// sees exactly the bytes it is told of, and a feed that MayWriteSpool() clears creates no
// temporary file.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/http/multipart.h"

namespace {

namespace mp = http::multipart;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "multipart: %s\n", what);
  std::abort();
}

// Takes the file parts of one field name and counts what it is given.
class CountingSink : public mp::FileSink {
 public:
  explicit CountingSink(std::string field) : field_(std::move(field)) {}
  bool Take(std::string_view field, std::string_view, const mp::PartHeader&) override {
    if (open_) fail("sink: a part began before the previous one ended");
    open_ = field == field_;
    if (open_) content_.emplace_back();
    return open_;
  }
  base::Result<void> Write(std::string_view piece) override {
    if (!open_) fail("sink: a write outside a taken part");
    content_.back().append(piece);
    return {};
  }
  base::Result<void> End(std::uint64_t size) override {
    if (!open_) fail("sink: an end outside a taken part");
    if (size != content_.back().size()) fail("sink: end size differs from the bytes written");
    open_ = false;
    return {};
  }
  const std::vector<std::string>& Content() const { return content_; }

 private:
  std::string field_;
  bool open_ = false;
  std::vector<std::string> content_;
};

struct Outcome {
  bool Ok = false;
  std::vector<std::string> Values;  // field, value, field, value, ...
  std::vector<std::string> Files;   // field, filename, content, ...
  std::vector<std::string> Sunk;
};

const std::filesystem::path& tempDir() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "multipart-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) fail("mkdtemp");
    return std::filesystem::path(t);
  }();
  static const bool removedAtExit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }) == 0;
  (void)removedAtExit;
  return dir;
}

std::string readThrough(const mp::FileHeader& f) {
  auto reader = f.Open();
  if (!reader) fail("a file of the form does not open");
  if (reader->Size() != f.Size) fail("reader size differs from the recorded size");
  std::string out;
  char buf[97];
  for (;;) {
    auto n = reader->Read(std::span<char>(buf, sizeof buf));
    if (!n) fail("a file of the form does not read");
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() != f.Size) fail("file content length differs from the recorded size");
  auto all = f.ReadAll();
  if (!all || *all != out) fail("ReadAll differs from reading in pieces");
  if (!out.empty()) {
    std::uint64_t at = out.size() / 2;
    if (!reader->Seek(at)) fail("seek inside the file failed");
    std::string rest;
    for (;;) {
      auto n = reader->Read(std::span<char>(buf, sizeof buf));
      if (!n) fail("read after seek failed");
      if (*n == 0) break;
      rest.append(buf, *n);
    }
    if (rest != out.substr(at)) fail("read after seek gives other bytes");
  }
  return out;
}

// The lowest free descriptor: it moves up when a feed opens the spool file.
int lowestFreeFd() {
  int fd = ::dup(STDERR_FILENO);
  if (fd < 0) fail("dup");
  ::close(fd);
  return fd;
}

void checkAccessors(const mp::Form& form) {
  for (const auto& [name, values] : form.Value) {
    auto all = form.Values(name);
    if (all.size() != values.size() || (!values.empty() && form.FirstValue(name) != values[0]))
      fail("value accessors disagree with the form");
  }
  for (const auto& [name, files] : form.File) {
    auto all = form.Files(name);
    if (all.size() != files.size() || (!files.empty() && form.FirstFile(name) != &files[0]))
      fail("file accessors disagree with the form");
  }
}

// With cuts, the body is fed the way ReadForm feeds it: piece by piece until Done().
Outcome run(std::string_view contentType, std::string_view body, mp::Limits limits,
            const std::vector<std::size_t>& cuts, bool withSink, std::string_view sinkField) {
  Outcome o;
  CountingSink sink{std::string(sinkField)};
  if (withSink) limits.Sink = &sink;
  auto parser = mp::Parser::ForContentType(contentType, limits);
  if (!parser) return o;
  std::size_t i = 0;
  while (!body.empty() && (cuts.empty() || !parser->Done())) {
    std::size_t n = cuts.empty() ? body.size() : std::min(body.size(), cuts[i++ % cuts.size()]);
    bool quiet = !parser->MayWriteSpool(n);
    int freeFd = quiet ? lowestFreeFd() : -1;
    if (!parser->Feed(body.substr(0, n))) return o;
    if (quiet && lowestFreeFd() > freeFd) fail("a feed opened a file that MayWriteSpool denied");
    body.remove_prefix(n);
  }
  auto form = parser->Finish();
  if (!form) return o;
  checkAccessors(*form);
  o.Ok = true;
  for (const auto& [name, values] : form->Value)
    for (const auto& v : values) {
      o.Values.push_back(name);
      o.Values.push_back(v);
    }
  for (const auto& [name, files] : form->File)
    for (const auto& f : files) {
      o.Files.push_back(name);
      o.Files.push_back(f.Filename);
      o.Files.push_back(readThrough(f));
    }
  o.Sunk = sink.Content();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mp::Limits limits;
  limits.MaxMemory = in.ConsumeIntegralInRange<std::uint64_t>(0, 256);
  limits.MaxValueBytes = in.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  limits.MaxParts = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  limits.MaxHeaderBytes = in.ConsumeIntegralInRange<std::size_t>(0, 1024);
  limits.TempDir = tempDir();
  bool withSink = in.ConsumeBool();
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& c : cuts) c = in.ConsumeIntegralInRange<std::size_t>(1, 80);
  // Mostly a fixed boundary, so that the body is what gets explored.
  std::string contentType = in.ConsumeBool() ? in.ConsumeRandomLengthString(128)
                                             : "multipart/form-data; boundary=XyZ";
  std::string sinkField = in.ConsumeRandomLengthString(8);
  std::string body = in.ConsumeRemainingBytesAsString();

  auto whole = run(contentType, body, limits, {}, withSink, sinkField);
  auto cut = run(contentType, body, limits, cuts, withSink, sinkField);
  if (whole.Ok != cut.Ok) fail("the outcome depends on how the body is cut");
  if (whole.Values != cut.Values || whole.Files != cut.Files || whole.Sunk != cut.Sunk)
    fail("the form depends on how the body is cut");
  return 0;
}
