/*
 * Tests a PNG reader that examines a file's header chunks and finds where its data ends, without
 * decoding the pixels. The helpers build small PNGs in memory with zlib; the cases then damage
 * chosen bytes and repair the CRC where it should not be the reason for refusal. Tables pair each
 * image with the expected header fields or the exact error text. Other tests feed the reader
 * through a callback, which shows how many bytes it asks for and that errors of the source are
 * kept apart from format errors.
 */
#include "lib/png/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// PNG stores integers with the high byte first: the shifts are 24, 16, 8 and 0, so 64 becomes 00
// 00 00 40.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One chunk with zlib's CRC, so the reader's own CRC is checked against an independent one.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  // The length counts the data alone, while the CRC covers type and data. That is why both are
  // gathered in body before the checksum is taken, and a chunk takes 12 bytes more than its data.
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Describes the image that encode builds. The defaults give 64x64 RGBA at 8 bits without PLTE or
// tRNS, so a test sets only what it is about. Nothing here is checked for validity, which lets
// tests ask for images the reader must refuse.
struct Image {
  std::uint32_t Width = 64, Height = 64;
  std::uint8_t Depth = 8, ColorType = 6, Interlace = 0;
  std::optional<int> Palette{};                         // number of PLTE entries
  std::optional<int> Transparency{};                    // number of tRNS entries
  bool TransparencyFirst = false;                       // tRNS before PLTE
  std::vector<std::pair<std::string, Bytes>> Before{};  // chunks right after IHDR
};

// Samples per pixel for a PNG colour type: RGB, grey with alpha, and RGBA. Grey (0) and palette
// (3) have one and share the default.
int channels(std::uint8_t colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// A complete, decodable PNG: signature, IHDR, optional chunks, one IDAT of filtered rows, IEND.
Bytes encode(const Image& img) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, img.Width);
  put32(ihdr, img.Height);
  // Depth, colour type, compression method, filter method, interlace. With the two sizes this
  // makes 13 bytes, so IHDR's data lies at offsets 16 to 28 of the file, its CRC at 29 to 32, and
  // the next chunk starts at 33. Many tests below rely on these offsets.
  ihdr.insert(ihdr.end(), {img.Depth, img.ColorType, 0, 0, img.Interlace});
  chunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : img.Before) chunk(out, type.c_str(), data);
  Bytes trns;
  if (img.Transparency)
    for (int i = 0; i < *img.Transparency; ++i) trns.push_back(static_cast<std::uint8_t>(i * 16));
  // Written on this side of PLTE only on request, since the order of the two chunks is one of the
  // rules under test.
  if (img.Transparency && img.TransparencyFirst) chunk(out, "tRNS", trns);
  if (img.Palette) {
    Bytes plte;
    for (int i = 0; i < *img.Palette; ++i)
      plte.insert(plte.end(), {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(i * 7),
                               static_cast<std::uint8_t>(255 - i * 3)});
    chunk(out, "PLTE", plte);
  }
  if (img.Transparency && !img.TransparencyFirst) chunk(out, "tRNS", trns);
  // Rows are padded to whole bytes, hence the + 7: 64 RGBA pixels of 8 bits take 256 bytes, 64
  // palette pixels of 1 bit take 8.
  std::size_t rowBytes = (std::size_t(img.Width) * channels(img.ColorType) * img.Depth + 7) / 8;
  Bytes raw;
  for (std::uint32_t y = 0; y < img.Height; ++y) {
    raw.push_back(0);  // filter: none
    for (std::size_t x = 0; x < rowBytes; ++x) {
      std::uint8_t v = static_cast<std::uint8_t>((x * 4) ^ (y * 3));
      // Reduces the byte to a palette index below the entry count. The max keeps the divisor at 1
      // or more, and without a palette value_or gives 1.
      if (img.ColorType == 3)
        v = static_cast<std::uint8_t>(v % std::max(1, img.Palette.value_or(1)));
      raw.push_back(v);
    }
  }
  // compressBound gives the worst case for the buffer. compress then writes the real size into
  // zlen, and the vector is cut to it so that IDAT holds no trailing zeros.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zlen);
  EXPECT_EQ(compress(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  z.resize(zlen);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

// Offset of the first chunk of `type` (its length field).
std::size_t chunkAt(const Bytes& png, const char* type) {
  // Starts behind the 8-byte signature and steps over length, type, data and CRC: from IHDR at 8
  // the next chunk is at 8 + 12 + 13 = 33. It trusts the length fields, so look up offsets before
  // damaging one.
  for (std::size_t p = 8; p + 8 <= png.size();) {
    std::uint32_t len =
        (std::uint32_t(png[p]) << 24) | (png[p + 1] << 16) | (png[p + 2] << 8) | png[p + 3];
    if (std::equal(type, type + 4, png.begin() + static_cast<long>(p) + 4)) return p;
    p += 12 + len;
  }
  // Fails the test if the chunk is absent; the returned 0 only lets the caller go on.
  ADD_FAILURE() << "no chunk " << type;
  return 0;
}

// Rewrites the CRC of the chunk at `at` after a deliberate change, so only the change is tested.
void fixCrc(Bytes& png, std::size_t at) {
  // Read from the chunk as it now stands. A test that changes the length must first add or remove
  // data to match, because the length decides both the bytes summed and the place the CRC is
  // written to.
  std::uint32_t len =
      (std::uint32_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  // Starts at the type, 4 bytes into the chunk, and so covers len + 4 bytes.
  std::uint32_t c = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, len + 4));
  for (int i = 0; i < 4; ++i) png[at + 8 + len + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
}

// Shorthand for a 64x64 image of colour type 3. trns is the number of tRNS entries, and without it
// the chunk is left out.
Bytes palette(int entries, std::optional<int> trns = std::nullopt, std::uint8_t depth = 8) {
  Image img;
  img.ColorType = 3;
  img.Depth = depth;
  img.Palette = entries;
  img.Transparency = trns;
  return encode(img);
}

// An image the reader must accept, with the fields it must report. PaletteEntries is 0 for images
// that are not of the palette type.
struct Good {
  const char* Name;
  std::function<Bytes()> Make;
  std::uint32_t Width, Height;
  std::uint32_t PaletteEntries;
  bool Transparency;
};

TEST(PngHeader, AcceptsValidHeaders) {
  const std::vector<Good> cases = {
      {"64x64 RGBA", [] { return encode({}); }, 64, 64, 0, false},
      {"64x32 RGBA",
       [] {
         Image i;
         i.Height = 32;
         return encode(i);
       },
       64, 32, 0, false},
      {"128x128 RGB",
       [] {
         Image i;
         i.Width = i.Height = 128;
         i.ColorType = 2;
         return encode(i);
       },
       128, 128, 0, false},
      {"grey 16-bit",
       [] {
         Image i;
         i.ColorType = 0;
         i.Depth = 16;
         return encode(i);
       },
       64, 64, 0, false},
      {"grey+alpha interlaced",
       [] {
         Image i;
         i.ColorType = 4;
         i.Interlace = 1;
         return encode(i);
       },
       64, 64, 0, false},
      {"palette without tRNS", [] { return palette(16); }, 64, 64, 16, false},
      {"palette with tRNS", [] { return palette(16, 4); }, 64, 64, 16, true},
      {"palette tRNS as long as PLTE", [] { return palette(256, 256); }, 64, 64, 256, true},
      {"1-bit palette of 2", [] { return palette(2, std::nullopt, 1); }, 64, 64, 2, false},
      {"palette after ancillary chunks",
       [] {
         Image i;
         i.ColorType = 3;
         i.Palette = 4;
         // Chunks that the reader has to pass over on its way to PLTE.
         i.Before = {{"tEXt", Bytes{'a', 0, 'b'}}, {"gAMA", Bytes{0, 0, 0xb1, 0x8f}}};
         return encode(i);
       },
       64, 64, 4, false},
      {"RGBA with corrupt image data",
       [] {
         Bytes b = encode({});
         std::size_t at = chunkAt(b, "IDAT");
         // Offset 8 in a chunk is its first data byte, so this damages 12 bytes of compressed
         // data. The header must still be accepted because the reader does not get that far.
         for (std::size_t i = at + 8; i < at + 20; ++i) b[i] ^= 0x5a;  // and its CRC no longer fits
         return b;
       },
       64, 64, 0, false},
      {"palette with corrupt image data",
       [] {
         Bytes b = palette(16);
         // Damages the second byte of the IDAT data. A palette image is read only up to the head
         // of IDAT, so this goes unnoticed.
         b[chunkAt(b, "IDAT") + 9] ^= 0xff;
         return b;
       },
       64, 64, 16, false},
      {"palette, damage after tRNS",
       [] {
         Bytes b = palette(16, 2);
         b[chunkAt(b, "tRNS") + 14 + 2] ^= 0xff;  // the next chunk's type
         return b;
       },
       64, 64, 16, true},
      {"RGBA truncated right after IHDR",
       [] {
         Bytes b = encode({});
         // 33 bytes are the signature and the whole IHDR chunk. For RGBA nothing more is needed;
         // the same cut on a palette image is refused in the table further down.
         b.resize(33);
         return b;
       },
       64, 64, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes png = c.Make();
    auto h = png::ReadHeader(std::span<const std::uint8_t>(png));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->Width, c.Width);
    EXPECT_EQ(h->Height, c.Height);
    EXPECT_EQ(h->PaletteEntries, c.PaletteEntries);
    EXPECT_EQ(h->Transparency, c.Transparency);
  }
}

// An image the reader must refuse, with the complete text of the error. The exact text shows that
// it was refused for the intended reason and not for another defect.
struct Bad {
  const char* Name;
  std::function<Bytes()> Make;
  const char* Text;
};

TEST(PngHeader, RefusesBrokenHeaders) {
  // Changes one byte of IHDR's data, which starts at offset 16, and repairs the CRC so that the
  // check of the value is what fails. Offsets 0 to 3 are the width, 4 to 7 the height, then depth,
  // colour type, compression, filter and interlace. For example, writing 0x80 at offset 4 turns
  // the height 64 into 0x80000040 = 2147483712.
  auto ihdrField = [](std::size_t offset, std::uint8_t value, Image img = {}) {
    Bytes b = encode(img);
    b[16 + offset] = value;
    fixCrc(b, 8);
    return b;
  };
  const std::vector<Bad> cases = {
      {"empty", [] { return Bytes{}; }, "png: not a PNG signature"},
      {"short signature",
       [] {
         Bytes b = encode({});
         b.resize(5);
         return b;
       },
       "png: not a PNG signature"},
      {"JPEG",
       [] {
         return Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                      0x01, 0x01, 0x00, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00, 0xff, 0xd9};
       },
       "png: not a PNG signature"},
      {"signature with LF mangled to CRLF",
       [] {
         Bytes b = encode({});
         // Goes in before the last byte of the signature, as a transfer in text mode would do to a
         // bare line feed.
         b.insert(b.begin() + 7, '\r');
         return b;
       },
       "png: not a PNG signature"},
      {"truncated inside IHDR",
       [] {
         Bytes b = encode({});
         // Signature, chunk head and 5 of the 13 data bytes.
         b.resize(8 + 8 + 5);
         return b;
       },
       "png: unexpected end of data"},
      {"truncated before IHDR CRC",
       [] {
         Bytes b = encode({});
         // The data is complete, but only two of the four CRC bytes are left.
         b.resize(8 + 8 + 13 + 2);
         return b;
       },
       "png: unexpected end of data"},
      {"IHDR CRC wrong",
       [] {
         Bytes b = encode({});
         // The first byte of IHDR's CRC; the fields themselves are intact.
         b[29] ^= 1;
         return b;
       },
       "png: CRC mismatch in IHDR chunk"},
      {"IHDR width changed, CRC kept",
       [] {
         Bytes b = encode({});
         // The low byte of the width. 65 would be a valid width, so the CRC is the only thing that
         // can give the change away.
         b[19] = 65;
         return b;
       },
       "png: CRC mismatch in IHDR chunk"},
      {"IHDR lies about its length",
       [] {
         Bytes b = encode({});
         // The low byte of the length field, which occupies offsets 8 to 11.
         b[11] = 12;
         b.erase(b.begin() + 28);  // drop the interlace byte so the chunk really is 12 long
         fixCrc(b, 8);
         return b;
       },
       "png: IHDR length 12, want 13"},
      {"first chunk not IHDR",
       [] {
         Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
         chunk(b, "tEXt", {'k', 0, 'v'});
         Bytes rest = encode({});
         // Everything behind the signature is appended, so a correct IHDR does follow; it just
         // does not come first.
         b.insert(b.end(), rest.begin() + 8, rest.end());
         return b;
       },
       "png: first chunk is not IHDR"},
      {"zero width",
       [&] {
         // The error text prints width x height, so "0x64" means 0 by 64 and is not a hexadecimal
         // number.
         return ihdrField(3, 0, [] {
           Image i;
           i.Width = 0;
           return i;
         }());
       },
       "png: invalid dimensions 0x64"},
      {"height over 2^31-1", [&] { return ihdrField(4, 0x80); },
       "png: invalid dimensions 64x2147483712"},
      {"bit depth 4 for RGB",
       [&] {
         // Depth 4 is valid for grey and palette images but not for RGB, so depth and colour type
         // have to be checked together.
         Image i;
         i.ColorType = 2;
         return ihdrField(8, 4, i);
       },
       "png: invalid bit depth 4 for colour type 2"},
      {"bit depth 16 for palette",
       [&] {
         // Built as 16-bit RGBA, which is valid, and then relabelled as colour type 3, which
         // allows at most 8 bits.
         return ihdrField(9, 3, [] {
           Image i;
           i.Depth = 16;
           return i;
         }());
       },
       "png: invalid bit depth 16 for colour type 3"},
      {"colour type 5", [&] { return ihdrField(9, 5); },
       "png: invalid bit depth 8 for colour type 5"},
      {"compression method 1", [&] { return ihdrField(10, 1); }, "png: invalid compression method"},
      {"filter method 1", [&] { return ihdrField(11, 1); }, "png: invalid filter method"},
      {"interlace method 2", [&] { return ihdrField(12, 2); }, "png: invalid interlace method"},
      {"palette image without PLTE",
       [] {
         Image i;
         // No Palette is set, so encode leaves PLTE out and the reader meets IDAT first.
         i.ColorType = 3;
         return encode(i);
       },
       "png: IDAT before PLTE"},
      {"PLTE length not a multiple of 3",
       [] {
         Bytes b = palette(4);
         std::size_t at = chunkAt(b, "PLTE");
         // Four entries take 12 bytes. The length is set to 10 and the last two data bytes are
         // removed, so the CRC field again follows the data directly and can be repaired. Only the
         // length, no multiple of 3, is left to object to.
         b[at + 3] = 10;
         b.erase(b.begin() + static_cast<long>(at) + 8 + 10,
                 b.begin() + static_cast<long>(at) + 8 + 12);
         fixCrc(b, at);
         return b;
       },
       "png: invalid PLTE length 10"},
      {"PLTE larger than bit depth allows", [] { return palette(17, std::nullopt, 4); },
       "png: PLTE has 17 entries, more than bit depth 4 allows"},
      {"PLTE CRC wrong",
       [] {
         Bytes b = palette(16);
         // The first byte of the first colour. Any value is valid there, so only the CRC shows the
         // damage.
         b[chunkAt(b, "PLTE") + 8] ^= 1;
         return b;
       },
       "png: CRC mismatch in PLTE chunk"},
      {"ancillary chunk CRC wrong before PLTE",
       [] {
         Image i;
         i.ColorType = 3;
         i.Palette = 4;
         i.Before = {{"tEXt", Bytes{'a', 0, 'b'}}};
         Bytes b = encode(i);
         // The text chunk is of no use to the header, yet its CRC must still be checked when the
         // reader passes over it.
         b[chunkAt(b, "tEXt") + 9] ^= 1;
         return b;
       },
       "png: CRC mismatch in tEXt chunk"},
      {"tRNS before PLTE",
       [] {
         Image i;
         i.ColorType = 3;
         i.Palette = 4;
         i.Transparency = 2;
         i.TransparencyFirst = true;
         return encode(i);
       },
       "png: tRNS before PLTE"},
      {"tRNS longer than PLTE", [] { return palette(4, 5); },
       "png: tRNS has more entries than PLTE"},
      {"tRNS CRC wrong",
       [] {
         Bytes b = palette(4, 2);
         b[chunkAt(b, "tRNS") + 8] ^= 1;
         return b;
       },
       "png: CRC mismatch in tRNS chunk"},
      {"duplicate PLTE",
       [] {
         Bytes b = palette(4);
         std::size_t at = chunkAt(b, "PLTE");
         // 12 bytes of framing and 4 x 3 bytes of colours: the complete chunk with its CRC. Both
         // copies are valid, so the repetition is the only fault.
         Bytes plte(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 12 + 12);
         b.insert(b.begin() + static_cast<long>(at), plte.begin(), plte.end());
         return b;
       },
       "png: duplicate PLTE chunk"},
      {"palette image truncated after IHDR",
       [] {
         Bytes b = palette(4);
         b.resize(33);
         return b;
       },
       "png: unexpected end of data"},
      {"palette image truncated inside PLTE",
       [] {
         Bytes b = palette(4);
         // Leaves the chunk head and two of the twelve colour bytes.
         b.resize(chunkAt(b, "PLTE") + 10);
         return b;
       },
       "png: unexpected end of data"},
      {"palette image with IEND before IDAT",
       [] {
         Bytes b = palette(4);
         // Cuts off IDAT and the IEND behind it, then a new IEND is added so that the chunk
         // sequence still ends properly.
         b.resize(chunkAt(b, "IDAT"));
         chunk(b, "IEND", {});
         return b;
       },
       "png: IEND before image data"},
      {"chunk length over 2^31-1",
       [] {
         Bytes b = palette(4);
         // The high byte of the length, which becomes 0x8000000C. PNG limits lengths to 2^31-1,
         // and the reader must report that instead of running into the end of the data.
         b[chunkAt(b, "PLTE")] = 0x80;
         return b;
       },
       "png: chunk length out of range"},
      {"chunk type not letters",
       [] {
         Bytes b = palette(4);
         // The second letter of the type, which now reads P1TE. The CRC does not fit any more
         // either, so the expected text also fixes that the type is judged first.
         b[chunkAt(b, "PLTE") + 5] = '1';
         return b;
       },
       "png: invalid chunk type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes png = c.Make();
    auto h = png::ReadHeader(std::span<const std::uint8_t>(png));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Text(), c.Text);
    // Every refusal in the table must also be recognisable as ErrFormat, so callers can tell a bad
    // image from a failed read without comparing texts.
    EXPECT_TRUE(base::Is(h.error(), png::ErrFormat));
  }
}

// The reader pulls only what the rules need: IHDR for true-colour images, up to the IDAT chunk's
// head for palette images. Feeding one byte at a time also crosses every field boundary.
TEST(PngHeader, ReadsOnlyAsFarAsNeeded) {
  struct Case {
    Bytes Png;
    // Number of bytes the reader may have taken when it returns.
    std::size_t Expected;
  };
  Bytes pal = palette(16);
  // For RGBA the signature and the IHDR chunk: 8 + 12 + 13 = 33 bytes. For the palette image the 8
  // bytes of IDAT's length and type are also read, because only they show that no tRNS is coming.
  std::vector<Case> cases = {{encode({}), 8 + 25}, {pal, chunkAt(pal, "IDAT") + 8}};
  Bytes palT = palette(16, 3);
  // Once tRNS has been read there is nothing left to wait for, so the reader stops after its three
  // entries and its CRC and does not touch IDAT's head.
  cases.push_back({palT, chunkAt(palT, "tRNS") + 12 + 3});
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto h = png::ReadHeader([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
      // Returning 0 tells the reader that the data has ended.
      if (pos == c.Png.size() || out.empty()) return 0;
      // pos advances only by what was handed out, so it is an exact count of the bytes taken.
      out[0] = c.Png[pos++];
      return 1;
    });
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(pos, c.Expected);
  }
}

TEST(PngHeader, ReaderFailuresPassThrough) {
  const base::Error ErrBroken{"disk on fire"};
  Bytes png = encode({});
  std::size_t pos = 0;
  auto h = png::ReadHeader([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    // Byte 20 lies inside IHDR's data, so the source breaks down after a correct signature and
    // chunk head.
    if (pos >= 20) return base::Fail(ErrBroken);
    std::size_t n = std::min<std::size_t>(out.size(), 20 - pos);
    std::copy_n(png.begin() + static_cast<long>(pos), n, out.begin());
    pos += n;
    return n;
  });
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), ErrBroken));
  // A failing source says nothing about the image, so it must not be reported as a malformed PNG.
  EXPECT_FALSE(base::Is(h.error(), png::ErrFormat));
}

// Where the PNG ends: after its IEND chunk, whatever follows; the walk asks for no byte beyond
// IEND (one byte at a time, so a read past it would show), and refuses a PNG without IEND.
TEST(PngEnd, IsAfterTheIENDChunk) {
  Bytes good = encode({});
  // A chunk of 70000 bytes, far larger than the others, which the walk has to pass on its way to
  // IEND.
  Bytes withText = encode({.Before = {{"tEXt", Bytes(70000, 'c')}}});
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'P', 'K', 3, 4, 'h', 'i', 'd', 'd', 'e', 'n'});
  Bytes afterEnd = good;
  chunk(afterEnd, "tEXt", Bytes(10, 'x'));  // a well-formed chunk, but after IEND
  // Ends exactly between two chunks, so what is there is intact and only IEND is lacking.
  Bytes truncated(good.begin(), good.begin() + static_cast<long>(chunkAt(good, "IEND")));
  Bytes brokenHead = truncated;
  // Twelve bytes with the shape of an empty chunk, but with digits where the type needs letters.
  brokenHead.insert(brokenHead.end(), {0, 0, 0, 0, '1', '2', '3', '4', 0, 0, 0, 0});
  Bytes lengthPastEnd = truncated;
  // Promises 1000 bytes of data, of which a single one follows the type.
  put32(lengthPastEnd, 1000);
  lengthPastEnd.insert(lengthPastEnd.end(), {'t', 'E', 'X', 't', 'a'});
  struct Case {
    std::string Name;
    Bytes Png;
    std::optional<std::size_t> End;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"complete", good, good.size()},
      {"large ancillary chunk", withText, withText.size()},
      {"bytes after IEND", trailing, good.size()},
      {"a chunk after IEND", afterEnd, good.size()},
      {"no IEND", truncated, std::nullopt},
      {"a chunk head that is none", brokenHead, std::nullopt},
      {"a chunk longer than the rest", lengthPastEnd, std::nullopt},
      {"signature only", Bytes(good.begin(), good.begin() + 8), std::nullopt},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::size_t pos = 0;
    auto end = png::DataEnd([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
      if (pos == c.Png.size() || out.empty()) return 0;
      out[0] = c.Png[pos++];
      return 1;
    });
    if (!c.End) {
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(base::Is(end.error(), png::ErrFormat)) << end.error().Text();
      continue;
    }
    ASSERT_TRUE(end.has_value()) << end.error().Text();
    EXPECT_EQ(*end, *c.End);
    // Compares what was read with what was reported, so a walk that looked at the bytes after IEND
    // would fail even if it returned the right offset.
    EXPECT_EQ(pos, *c.End);
  }

  const base::Error ErrBroken{"disk on fire"};
  // Fails on the very first read, before any signature byte arrives. The error must come through
  // as it is, as it does for ReadHeader.
  auto failing = png::DataEnd(
      [&](std::span<std::uint8_t>) -> base::Result<std::size_t> { return base::Fail(ErrBroken); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_TRUE(base::Is(failing.error(), ErrBroken));
  EXPECT_FALSE(base::Is(failing.error(), png::ErrFormat));
}

TEST(PngHeader, ReadsFiles) {
  // The process id keeps test runs that happen at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("png_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Bytes png = palette(16, 4);
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(dir / "skin.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  auto h = png::ReadHeaderFile(dir / "skin.png");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Width, 64u);
  EXPECT_EQ(h->PaletteEntries, 16u);
  EXPECT_TRUE(h->Transparency);

  // A file that cannot be opened is an error of the system, not of the format, and its message
  // must carry the system's reason.
  auto missing = png::ReadHeaderFile(dir / "missing.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(base::Is(missing.error(), png::ErrFormat));
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos)
      << missing.error().Text();
  std::filesystem::remove_all(dir);
}

}  // namespace
