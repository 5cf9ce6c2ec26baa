// Content sniffing after the WHATWG MIME Sniffing Standard ("identifying a resource with an
// unknown MIME type", scriptable content allowed), reduced to the types answers may carry.
#include <array>
#include <cstdint>
#include <string_view>

#include "lib/http/response.h"

namespace http {

namespace {

// Longer input is cut to this many bytes before any test runs, so every length check below is
// against the cut view, not the whole body.
constexpr std::size_t sniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Returns a view into the same bytes; input that is all whitespace gives an empty view, since
// substr accepts an offset equal to the size.
std::string_view skipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag opening: the letters compare without regard to case, and a tag-terminating byte
// must follow.
bool htmlTag(std::string_view d, std::string_view tag) {
  d = skipWhitespace(d);
  // The extra byte is the terminator, so the read of d[tag.size()] at the end stays in range.
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 folds 'h' (0x68) onto 'H' (0x48). It is done only where the tag has a
    // capital letter, so '<', '!' and digits still have to match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(d[tag.size()]));
}

// Needs no length check: substr clamps, and a shorter `d` then compares unequal.
bool prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// A pattern where '?' in `mask` marks bytes that may be anything.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask) {
  // Guards d[i] alone; `mask` is read at the same indexes and must be at least as long as
  // `pattern`.
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (mask[i] != '?' && d[i] != pattern[i]) return false;
  return true;
}

bool isMP4(std::string_view d) {
  // Twelve bytes hold the box size, the "ftyp" mark and the first brand.
  if (d.size() < 12) return false;
  auto u8 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  // The size is big-endian: 00 00 00 18 gives 24.
  std::uint32_t boxSize = u8(0) << 24 | u8(1) << 16 | u8(2) << 8 | u8(3);
  // Keeping the box inside the view and a multiple of 4 makes each four-byte step below readable.
  // A size of 0 passes here, but then the loop never runs and the answer is false.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // A 24-byte box has its brands checked at offsets 8, 16 and 20.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so does
// everything from 0x20 up, including bytes above 0x7F.
bool hasBinaryByte(std::string_view d) {
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  return false;
}

// Letters must be capitals here, because htmlTag folds the input only against capitals. The array
// size must equal the number of entries: a spare one would be an empty tag, which matches text
// starting with '>'.
constexpr std::array<std::string_view, 17> htmlTags = {"<!DOCTYPE HTML",
                                                       "<HTML",
                                                       "<HEAD",
                                                       "<SCRIPT",
                                                       "<IFRAME",
                                                       "<H1",
                                                       "<DIV",
                                                       "<FONT",
                                                       "<TABLE",
                                                       "<A",
                                                       "<STYLE",
                                                       "<TITLE",
                                                       "<B",
                                                       "<BODY",
                                                       "<BR",
                                                       "<P",
                                                       "<!--"};

struct Signature {
  std::string_view Pattern;
  std::string_view Mask;  // empty: every byte counts
  std::string_view Type;
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes inside a pattern; a plain literal would end at the first one.
// Zeros under '?' in a mask are placeholders for a length field and are never compared.
const Signature signatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"},
};

// Tried only after the MP4 and "LP" checks, so data that starts like a font listed here but has
// "LP" at offset 34 is reported as the embedded type.
const Signature laterSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

bool matches(std::string_view d, const Signature& s) {
  return s.Mask.empty() ? prefix(d, s.Pattern) : masked(d, s.Pattern, s.Mask);
}

}  // namespace

// The first match wins, so the order of the steps decides between overlapping types. The result
// views a string literal and stays valid after `data` is gone. Empty input falls through to
// text/plain.
std::string_view DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, sniffLen);
  for (auto tag : htmlTags)
    if (htmlTag(d, tag)) return "text/html; charset=utf-8";
  // Unlike the HTML tags, this compares case exactly and needs no terminator. Leading whitespace
  // is skipped only for HTML and XML; the signatures must start at byte 0.
  if (prefix(skipWhitespace(d), "<?xml")) return "text/xml; charset=utf-8";
  for (auto& s : signatures)
    if (matches(d, s)) return s.Type;
  if (isMP4(d)) return "video/mp4";
  // An embedded OpenType font: "LP" after 34 bytes of anything.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (auto& s : laterSignatures)
    if (matches(d, s)) return s.Type;
  return hasBinaryByte(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
