#pragma once

// Image files for upload tests: a small PNG encoder (zlib for the image data and for independent
// chunk CRCs) and a JPEG from libjpeg.

#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace images {

struct Png {
  std::uint32_t Width = 64, Height = 64;
  std::uint8_t ColorType = 6;       // 6 RGBA, 2 RGB, 3 palette
  std::optional<int> Palette;       // PLTE entries (palette images)
  std::optional<int> Transparency;  // tRNS entries
  // Extra chunks written right before IDAT (type, data).
  std::vector<std::pair<std::string, std::string>> Extra;
  std::uint8_t Seed = 1;  // varies the pixels, so different images have different digests
};

inline void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

inline void chunk(std::string& out, const std::string& type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// A complete, decodable PNG: signature, IHDR, PLTE/tRNS when asked, extra chunks, IDAT, IEND.
inline std::string Encode(const Png& img) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, img.Width);
  put32(ihdr, img.Height);
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(img.ColorType);
  ihdr += std::string(3, '\0');
  chunk(out, "IHDR", ihdr);
  if (img.Palette) {
    std::string plte;
    for (int i = 0; i < *img.Palette; ++i) {
      plte += static_cast<char>(i * 3);
      plte += static_cast<char>(255 - i);
      plte += static_cast<char>(i * 7 + img.Seed);
    }
    chunk(out, "PLTE", plte);
  }
  if (img.Transparency)
    chunk(out, "tRNS", std::string(static_cast<std::size_t>(*img.Transparency), '\x80'));
  for (const auto& [type, data] : img.Extra) chunk(out, type, data);
  int channels = img.ColorType == 6 ? 4 : img.ColorType == 2 ? 3 : 1;
  std::string raw;
  for (std::uint32_t y = 0; y < img.Height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < img.Width * static_cast<std::uint32_t>(channels); ++x) {
      auto v = static_cast<std::uint8_t>(x * 5 + y * 3 + img.Seed);
      if (img.ColorType == 3) v = static_cast<std::uint8_t>(v % img.Palette.value_or(1));
      raw += static_cast<char>(v);
    }
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &zlen,
               reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  z.resize(zlen);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// A baseline JPEG of the given size, as a camera or an editor would write it.
inline std::string Jpeg(int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (c.next_scanline < c.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<unsigned char>(i + c.next_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace images
