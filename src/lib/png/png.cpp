/*
 * Parses the front of a PNG without decoding pixels. All entry points run on a ReadFn: readFull
 * turns its partial reads into exact ones, readChunkHead takes length and type, and the chunk's
 * body and stored CRC must then be consumed in that order, because the stream is never rewound.
 * ReadHeader checks the signature and IHDR and, for colour type 3, goes on through
 * readPaletteChunks, while DataEnd walks whole chunks and adds up their sizes. Refusals of the
 * data go through formatError.
 */
#include "lib/png/png.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace png {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// PNG caps chunk lengths and image dimensions alike at 2^31 - 1, so readIHDR uses this for width
// and height too.
constexpr std::uint32_t kMaxChunkLength = 0x7fffffff;

// Sets ErrFormat as the cause, which lets ReadHeader and DataEnd tell bad data from a failing
// reader with base::Is.
base::Error formatError(std::string text) {
  return base::Error::WithCause("png: " + std::move(text), ErrFormat);
}

// Running CRC-32: the state starts as all ones and value() inverts a copy, so more bytes may be
// added after it is read. One object serves one chunk, since nothing resets the state.
struct Crc32 {
  static const std::array<std::uint32_t, 256>& table() {
    static const std::array<std::uint32_t, 256> t = [] {
      std::array<std::uint32_t, 256> r{};
      for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Each step shifts out one bit, lowest first, and folds in the reflected polynomial when
        // that bit was 1. For n = 128 seven plain shifts leave 1, and the eighth yields
        // 0xedb88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        r[n] = c;
      }
      return r;
    }();
    return t;
  }
  void update(std::span<const std::uint8_t> bytes) {
    const auto& t = table();
    for (std::uint8_t b : bytes) state = t[(state ^ b) & 0xff] ^ (state >> 8);
  }
  std::uint32_t value() const { return state ^ 0xffffffffu; }
  std::uint32_t state = 0xffffffffu;
};

std::uint32_t be32(const std::uint8_t* p) {
  // Big-endian, so 00 00 00 0d gives 13. The casts come before the shifts because a byte promotes
  // to signed int, where 0x80 << 24 would not fit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// Reads exactly out.size() bytes; running out of input is a format error (a truncated file).
base::Result<void> readFull(const ReadFn& read, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // A reader may return fewer bytes than asked, so each call gets the part still unfilled.
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(formatError("unexpected end of data"));
    got += *n;
  }
  return {};
}

struct ChunkHead {
  std::uint32_t Length;
  std::array<char, 4> Type;
  std::string_view type() const { return {Type.data(), Type.size()}; }
};

// Consumes 8 bytes and starts the chunk's CRC. crc must be fresh; a caller that verifies it feeds
// it the body next and then calls checkCrc.
base::Result<ChunkHead> readChunkHead(const ReadFn& read, Crc32& crc) {
  std::array<std::uint8_t, 8> head{};
  if (auto r = readFull(read, head); !r) return base::Fail(r.error());
  ChunkHead h{be32(head.data()), {}};
  std::memcpy(h.Type.data(), head.data() + 4, 4);
  if (h.Length > kMaxChunkLength) return base::Fail(formatError("chunk length out of range"));
  for (char c : h.Type)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      return base::Fail(formatError("invalid chunk type"));
  // PNG's CRC covers the type and the data but not the length, hence the skip of the first 4
  // bytes.
  crc.update(std::span(head).subspan(4));
  return h;
}

base::Result<void> checkCrc(const ReadFn& read, const Crc32& crc, std::string_view type) {
  std::array<std::uint8_t, 4> stored{};
  if (auto r = readFull(read, stored); !r) return base::Fail(r.error());
  if (be32(stored.data()) != crc.value())
    return base::Fail(formatError(fmt::format("CRC mismatch in {} chunk", type)));
  return {};
}

bool validDepth(std::uint8_t colorType, std::uint8_t depth) {
  switch (colorType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

base::Result<Header> readIHDR(const ReadFn& read) {
  Crc32 crc;
  auto head = readChunkHead(read, crc);
  if (!head) return base::Fail(head.error());
  if (head->type() != "IHDR") return base::Fail(formatError("first chunk is not IHDR"));
  if (head->Length != 13)
    return base::Fail(formatError(fmt::format("IHDR length {}, want 13", head->Length)));
  std::array<std::uint8_t, 13> d{};
  if (auto r = readFull(read, d); !r) return base::Fail(r.error());
  crc.update(d);
  // The CRC is settled before any field is interpreted, so a damaged header is reported as a
  // mismatch rather than as odd dimensions.
  if (auto r = checkCrc(read, crc, "IHDR"); !r) return base::Fail(r.error());

  Header h;
  h.Width = be32(d.data());
  h.Height = be32(d.data() + 4);
  h.BitDepth = d[8];
  h.ColorType = d[9];
  h.Interlace = d[12];
  if (h.Width == 0 || h.Height == 0 || h.Width > kMaxChunkLength || h.Height > kMaxChunkLength)
    return base::Fail(formatError(fmt::format("invalid dimensions {}x{}", h.Width, h.Height)));
  if (!validDepth(h.ColorType, h.BitDepth))
    return base::Fail(formatError(
        fmt::format("invalid bit depth {} for colour type {}", h.BitDepth, h.ColorType)));
  if (d[10] != 0) return base::Fail(formatError("invalid compression method"));
  if (d[11] != 0) return base::Fail(formatError("invalid filter method"));
  if (h.Interlace > 1) return base::Fail(formatError("invalid interlace method"));
  return h;
}

// Reads a chunk body we only need to verify, in small pieces so a large chunk costs no memory.
base::Result<void> skipChunkData(const ReadFn& read, std::uint32_t length, Crc32& crc) {
  std::array<std::uint8_t, 4096> piece{};
  while (length > 0) {
    // The last piece is cut to what remains: 5000 bytes are read as 4096 and then 904, leaving the
    // stream at the stored CRC.
    auto part = std::span(piece).first(std::min<std::size_t>(length, piece.size()));
    if (auto r = readFull(read, part); !r) return base::Fail(r.error());
    crc.update(part);
    length -= static_cast<std::uint32_t>(part.size());
  }
  return {};
}

// Palette images: the header is only usable with its palette, so scan on to tRNS or IDAT.
base::Result<void> readPaletteChunks(const ReadFn& read, Header& h) {
  bool seenPalette = false;
  for (;;) {
    Crc32 crc;
    auto head = readChunkHead(read, crc);
    if (!head) return base::Fail(head.error());
    std::string_view type = head->type();
    if (type == "IDAT") {
      if (!seenPalette) return base::Fail(formatError("IDAT before PLTE"));
      return {};  // image data itself is not read
    }
    if (type == "IEND") return base::Fail(formatError("IEND before image data"));
    if (type == "IHDR") return base::Fail(formatError("duplicate IHDR chunk"));
    if (type == "PLTE") {
      if (seenPalette) return base::Fail(formatError("duplicate PLTE chunk"));
      // A palette entry takes 3 bytes, so length 48 gives 16 entries, which fits bit depth 4 (1 <<
      // 4 = 16) but not bit depth 2.
      std::uint32_t entries = head->Length / 3;
      if (head->Length % 3 != 0 || entries == 0 || entries > 256)
        return base::Fail(formatError(fmt::format("invalid PLTE length {}", head->Length)));
      if (entries > (1u << h.BitDepth))
        return base::Fail(formatError(fmt::format(
            "PLTE has {} entries, more than bit depth {} allows", entries, h.BitDepth)));
      if (auto r = skipChunkData(read, head->Length, crc); !r) return r;
      if (auto r = checkCrc(read, crc, type); !r) return r;
      seenPalette = true;
      h.PaletteEntries = entries;
      continue;
    }
    if (type == "tRNS") {
      if (!seenPalette) return base::Fail(formatError("tRNS before PLTE"));
      // tRNS holds one alpha byte per palette entry and may cover fewer entries, so its length
      // compares directly with the entry count.
      if (head->Length > h.PaletteEntries)
        return base::Fail(formatError("tRNS has more entries than PLTE"));
      if (auto r = skipChunkData(read, head->Length, crc); !r) return r;
      if (auto r = checkCrc(read, crc, type); !r) return r;
      h.Transparency = true;
      return {};
    }
    if (auto r = skipChunkData(read, head->Length, crc); !r) return r;
    if (auto r = checkCrc(read, crc, type); !r) return r;
  }
}

}  // namespace

base::Result<Header> ReadHeader(const ReadFn& read) {
  std::array<std::uint8_t, 8> sig{};
  if (auto r = readFull(read, sig); !r) {
    // Input shorter than 8 bytes gets the same message as a wrong signature.
    if (base::Is(r.error(), ErrFormat)) return base::Fail(formatError("not a PNG signature"));
    return base::Fail(r.error());
  }
  if (sig != kSignature) return base::Fail(formatError("not a PNG signature"));
  auto h = readIHDR(read);
  if (!h) return h;
  if (h->ColorType == 3)
    if (auto r = readPaletteChunks(read, *h); !r) return base::Fail(r.error());
  return h;
}

base::Result<std::uint64_t> DataEnd(const ReadFn& read) {
  std::array<std::uint8_t, 8> sig{};
  if (auto r = readFull(read, sig); !r) return base::Fail(r.error());
  if (sig != kSignature) return base::Fail(formatError("not a PNG signature"));
  std::uint64_t offset = sig.size();
  for (;;) {
    // The shared helpers need it; the stored CRC is read past, not compared.
    Crc32 unused;
    auto head = readChunkHead(read, unused);
    if (!head) {
      // A malformed head, be it truncated, too long or with a bad type, is reported as a missing
      // IEND.
      if (base::Is(head.error(), ErrFormat)) return base::Fail(formatError("no IEND chunk"));
      return base::Fail(head.error());
    }
    std::array<std::uint8_t, 4> crc{};
    if (auto r = skipChunkData(read, head->Length, unused); !r) return base::Fail(r.error());
    if (auto r = readFull(read, crc); !r) return base::Fail(r.error());
    // 12 is length, type and CRC at 4 bytes each: a signature of 8, an IHDR of 12 + 13 and an
    // empty IEND of 12 end at 45.
    offset += 12 + std::uint64_t{head->Length};
    if (head->type() == "IEND") return offset;
  }
}

base::Result<Header> ReadHeader(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  return ReadHeader([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    // pos never exceeds data.size(), so the subtraction cannot wrap; once the data is used up n is
    // 0, which readFull takes as end of input.
    std::size_t n = std::min(out.size(), data.size() - pos);
    if (n == 0) return 0;  // data may be empty, with no pointer to copy from
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  });
}

base::Result<Header> ReadHeader(std::string_view data) {
  return ReadHeader(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

base::Result<Header> ReadHeaderFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return base::Fail(fmt::format("png: open {}: {}", path.string(), std::strerror(errno)));
  return ReadHeader([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    std::size_t n = std::fread(out.data(), 1, out.size(), f.get());
    // fread gives 0 both at end of file and on error, and ferror separates them: the first becomes
    // ErrFormat in readFull, the second keeps its I/O text.
    if (n == 0 && std::ferror(f.get()))
      return base::Fail(fmt::format("png: read {}: {}", path.string(), std::strerror(errno)));
    return n;
  });
}

}  // namespace png
