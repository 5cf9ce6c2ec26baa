// The PNG header reader: the same bytes read from memory and through a reader that gives them out
// in short pieces must give the same header, or both be refused as no usable PNG.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/png/png.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "png_header: %s\n", what);
  std::abort();
}

bool same(const png::Header& a, const png::Header& b) {
  return a.Width == b.Width && a.Height == b.Height && a.BitDepth == b.BitDepth &&
         a.ColorType == b.ColorType && a.Interlace == b.Interlace &&
         a.PaletteEntries == b.PaletteEntries && a.Transparency == b.Transparency;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& p : pieces) p = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();

  auto direct = png::ReadHeader(std::span<const std::uint8_t>(bytes));
  std::size_t pos = 0, turn = 0;
  png::ReadFn reader = [&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    std::size_t n = std::min({out.size(), bytes.size() - pos, pieces[turn++ % pieces.size()]});
    if (n > 0) std::memcpy(out.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  };
  auto streamed = png::ReadHeader(reader);

  if (direct.has_value() != streamed.has_value()) fail("memory and stream readers disagree");
  if (direct) {
    if (!same(*direct, *streamed)) fail("memory and stream readers give different headers");
    if (direct->Width == 0 || direct->Height == 0) fail("accepted an empty image");
  } else {
    if (!base::Is(direct.error(), png::ErrFormat) || !base::Is(streamed.error(), png::ErrFormat))
      fail("a refusal of the data without ErrFormat as its cause");
  }
  return 0;
}
