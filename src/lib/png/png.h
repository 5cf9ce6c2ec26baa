#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace png {

// Cause of every refusal of the data itself (as opposed to a failing reader or file), so callers
// can tell "this is no usable PNG" from an I/O failure with base::Is.
inline const base::Error ErrFormat{"png: invalid PNG header"};

// What the header reader checked. Image data is never read or decoded.
struct Header {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t ColorType = 0;  // 0 grey, 2 truecolour, 3 palette, 4 grey+alpha, 6 truecolour+alpha
  std::uint8_t Interlace = 0;  // 0 none, 1 Adam7
  // For palette images only: the number of PLTE entries, and whether a tRNS chunk ended the scan.
  std::uint32_t PaletteEntries = 0;
  bool Transparency = false;
};

// Pulls up to out.size() bytes into out and returns how many it gave; 0 means end of input.
using ReadFn = std::function<base::Result<std::size_t>(std::span<std::uint8_t> out)>;

// Reads the signature and IHDR (length, fields, CRC). For palette images it goes on through the
// following chunks, verifying each CRC, until tRNS or the first IDAT; PLTE must come first. It
// reads no further than that, so damage after that point is not seen. Refusals of the data carry
// ErrFormat as their cause; a failing `read` is returned unchanged.
base::Result<Header> ReadHeader(const ReadFn& read);
base::Result<Header> ReadHeader(std::span<const std::uint8_t> data);
base::Result<Header> ReadHeader(std::string_view data);
base::Result<Header> ReadHeaderFile(const std::filesystem::path& path);

// Where the PNG that `read` yields from its start ends: the number of bytes up to and including
// the IEND chunk. It walks the chunk structure (lengths and types, no CRCs, no image data) and
// asks `read` for no byte beyond IEND. Input that ends before an IEND chunk, or a chunk head
// that is none, is refused with ErrFormat; a failing `read` is returned unchanged.
base::Result<std::uint64_t> DataEnd(const ReadFn& read);

}  // namespace png
