// The PNG header reader: the same bytes read from memory, through a reader that gives them out
// in short pieces, and from a file must give the same header, or all be refused as no usable
// PNG. Chunk CRCs are mostly recomputed first, so that the checks behind them are reached.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lib/png/png.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "png_header: %s\n", what);
  std::abort();
}

// Header equality for the three-way comparison: a field left out here could differ between the
// readers without the fuzzer noticing, so a field added to png::Header needs adding here too.
bool same(const png::Header& a, const png::Header& b) {
  return a.Width == b.Width && a.Height == b.Height && a.BitDepth == b.BitDepth &&
         a.ColorType == b.ColorType && a.Interlace == b.Interlace &&
         a.PaletteEntries == b.PaletteEntries && a.Transparency == b.Transparency;
}

// Each byte is widened to 32 unsigned bits before its shift; a plain uint8_t would promote to
// signed int and a high first byte would shift into the sign bit. The bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Gives every whole chunk after the signature its right CRC.
void fixCrcs(std::vector<std::uint8_t>& b) {
  std::size_t at = 8;
  // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data. The
  // condition also keeps the subtraction on the next check from wrapping.
  while (at + 12 <= b.size()) {
    std::uint32_t length = be32(&b[at]);
    // A length running past the end stops the repair, so that chunk and whatever follows keep the
    // fuzzer's bytes.
    if (length > b.size() - at - 12) return;
    // The CRC covers the type and the data but not the length field, hence the start at offset 4
    // and the four extra bytes.
    uLong crc = crc32(0, &b[at + 4], static_cast<uInt>(length + 4));
    std::uint8_t* out = &b[at + 8 + length];
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

const fs::path& filePath() {
  static const fs::path p = [] {
    // The process id in the name keeps fuzzer processes running side by side from overwriting each
    // other's file.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("png-header-fuzz-" + std::to_string(::getpid()) + ".png");
  }();
  // Registered after p is constructed, so at exit the handler runs before p is destroyed.
  static const bool removedAtExit = std::atexit([] {
    std::error_code ec;
    fs::remove(p, ec);
  }) == 0;
  (void)removedAtExit;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Three of the four values repair the CRCs; the fourth leaves them as they came, so that the
  // mismatch path is exercised too.
  bool fix = in.ConsumeIntegralInRange<int>(0, 3) != 0;
  std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& p : pieces) p = in.ConsumeIntegralInRange<std::size_t>(1, 40);
  std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
  if (fix) fixCrcs(bytes);

  auto direct = png::ReadHeader(std::span<const std::uint8_t>(bytes));
  std::size_t pos = 0, turn = 0;
  png::ReadFn reader = [&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    // Piece sizes are at least 1, so for a non-empty buffer a result of 0 means the end of the
    // data. With pieces {3, 10}, successive calls give at most 3, 10, 3, 10 bytes.
    std::size_t n = std::min({out.size(), bytes.size() - pos, pieces[turn++ % pieces.size()]});
    if (n > 0) std::memcpy(out.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  };
  auto streamed = png::ReadHeader(reader);
  {
    // The inner block closes the stream, which flushes it, before the file is read back.
    std::ofstream f(filePath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto fromFile = png::ReadHeaderFile(filePath());

  if (direct.has_value() != streamed.has_value() || direct.has_value() != fromFile.has_value())
    fail("memory, stream and file readers disagree");
  if (direct) {
    if (!same(*direct, *streamed) || !same(*direct, *fromFile))
      fail("memory, stream and file readers give different headers");
    if (direct->Width == 0 || direct->Height == 0) fail("accepted an empty image");
  } else {
    if (!base::Is(direct.error(), png::ErrFormat) || !base::Is(streamed.error(), png::ErrFormat) ||
        !base::Is(fromFile.error(), png::ErrFormat))
      fail("a refusal of the data without ErrFormat as its cause");
  }
  return 0;
}
