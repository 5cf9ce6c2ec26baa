/*
 * Encodes values into packet bytes and decodes them again, comparing hex text, values and exact
 * error texts. The Append functions build a body, Frame puts the length and id in front,
 * FieldReader takes fields off a body in order, and FrameDecoder assembles one frame from input
 * that may arrive in pieces. Inputs for the decoder are fed both whole and byte by byte, because a
 * split at any point must not change the result.
 */
#include "lib/mcping/framing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace mcping {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string hex(std::string_view s) {
  std::string out;
  // Plain char may be signed, and a byte such as 0xff would then be formatted as a negative
  // number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Framing, VarIntRoundTrips) {
  struct Case {
    std::int32_t Value;
    const char* Hex;
  };
  // Each byte carries seven bits, lowest first, and its high bit says that more follow. 25565
  // gives dd (93 plus the high bit), c7 (71 plus the high bit) and 01, as 93 + 71 * 128 + 16384 =
  // 25565. Negative values are encoded as their 32-bit pattern and so take five bytes.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {255, "ff01"},
      {25565, "ddc701"},
      {2097151, "ffff7f"},
      {764, "fc05"},
      {INT32_MAX, "ffffffff07"},
      {-1, "ffffffff0f"},
      {INT32_MIN, "8080808008"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendVarInt(out, c.Value);
    EXPECT_EQ(hex(out), c.Hex) << c.Value;
    auto b = bytes(out);
    FieldReader r(b);
    auto v = r.VarInt();
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.Value);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(Framing, FieldsRoundTrip) {
  std::string body;
  AppendString(body, "h\xC3\xA9llo");
  AppendUnsignedShort(body, 0xABCD);
  AppendLong(body, -2);
  AppendLong(body, 1700000000);
  AppendString(body, "");
  // The string length counts bytes, not characters: é takes two, which makes 6. The short follows
  // with its high byte first.
  EXPECT_EQ(hex(body.substr(0, 9)), "0668c3a96c6c6fabcd");
  auto b = bytes(body);
  FieldReader r(b);
  EXPECT_EQ(r.String().value(), "h\xC3\xA9llo");
  EXPECT_EQ(r.UnsignedShort().value(), 0xABCD);
  EXPECT_EQ(r.Long().value(), -2);
  EXPECT_EQ(r.Long().value(), 1700000000);
  EXPECT_EQ(r.String().value(), "");
  EXPECT_EQ(r.Remaining(), 0u);
  // Reading past the end gives an error and no value.
  EXPECT_EQ(r.Long().error().Text(), "unexpected end of packet");
}

TEST(Framing, HandshakeFrameLayout) {
  std::string body;
  AppendVarInt(body, 764);
  AppendString(body, "localhost");
  AppendUnsignedShort(body, 25565);
  AppendVarInt(body, 1);
  // length 15 = id (1) + 764 (2) + string (1 + 9) + port (2); then state 1.
  EXPECT_EQ(hex(Frame(0, body)), "1000fc05096c6f63616c686f737463dd01");
  // The length covers the id, so an empty body still has length 1.
  EXPECT_EQ(hex(Frame(0, "")), "0100");
}

TEST(Framing, MalformedFields) {
  struct Case {
    std::string Name;
    std::string Body;
    std::string Error;
  };
  // All rows are read as a string, whose length is a VarInt, so faults in either surface here.
  // "\x05" stands in a literal of its own because a hex escape would also swallow the letters abc
  // as digits.
  const std::vector<Case> cases = {
      {"varint six bytes", "\xff\xff\xff\xff\xff\x01", "VarInt is longer than five bytes"},
      {"varint cut short", "\xff", "unexpected end of packet"},
      {"string longer than body",
       std::string("\x05"
                   "abc"),
       "string length 5 exceeds the 3 remaining bytes"},
      {"string negative", std::string("\xff\xff\xff\xff\x0f", 5), "string length -1 is negative"},
      {"empty body", "", "unexpected end of packet"},
  };
  for (const auto& c : cases) {
    auto b = bytes(c.Body);
    FieldReader r(b);
    auto s = r.String();
    ASSERT_FALSE(s) << c.Name;
    EXPECT_EQ(s.error().Text(), c.Error) << c.Name;
  }
}

// Feeds `input` whole and then byte by byte; both must agree.
struct DecodeOutcome {
  bool Done = false;
  std::string Error;
  Packet Result;
  std::size_t Used = 0;
};

DecodeOutcome decode(std::string_view input, std::size_t maxBody, bool byteByByte) {
  DecodeOutcome out;
  FrameDecoder d(maxBody);
  auto b = bytes(input);
  // Empty input makes the step zero, but then the loop below is not entered.
  std::size_t step = byteByByte ? 1 : b.size();
  // Ends once a frame is complete, so bytes after it are not offered in the byte-by-byte run. In
  // the whole run Feed reports how many it took.
  for (std::size_t i = 0; i < b.size() && !d.Done(); i += step) {
    auto used = d.Feed(std::span(b.data() + i, std::min(step, b.size() - i)));
    if (!used) {
      out.Error = used.error().Text();
      return out;
    }
    out.Used += *used;
  }
  out.Done = d.Done();
  if (out.Done) out.Result = std::move(d.Result());
  return out;
}

TEST(Framing, FrameDecoderTable) {
  struct Case {
    std::string Name;
    std::string Input;
    std::size_t MaxBody;
    std::string Error;  // empty: no error
    bool Done;
    std::int32_t Id;
    std::string Body;
  };
  std::string big = Frame(0, std::string(100, 'x'));
  // The body length is the frame length minus the bytes of the id: length 1 with the two-byte id
  // 80 01 leaves -1, and length -1 with a one-byte id leaves -2. Literals with zero bytes pass an
  // explicit size, since the string would otherwise end at the first zero.
  const std::vector<Case> cases = {
      {"status response", Frame(0, "\x02{}"), 100, "", true, 0, "\x02{}"},
      {"empty body", Frame(7, ""), 100, "", true, 7, ""},
      {"two-byte id", Frame(300, "ab"), 100, "", true, 300, "ab"},
      {"trailing bytes stay unread", Frame(1, "ab") + "zz", 100, "", true, 1, "ab"},
      {"body at the bound", big, 100, "", true, 0, std::string(100, 'x')},
      {"body one past the bound", Frame(0, std::string(101, 'x')), 100,
       "packet body length 101 is not between 0 and 100 bytes", false, 0, ""},
      {"length smaller than the id", std::string("\x01\x80\x01", 3), 100,
       "packet body length -1 is not between 0 and 100 bytes", false, 0, ""},
      {"zero length", std::string("\x00\x00", 2), 100,
       "packet body length -1 is not between 0 and 100 bytes", false, 0, ""},
      {"negative length", std::string("\xff\xff\xff\xff\x0f\x00", 6), 100,
       "packet body length -2 is not between 0 and 100 bytes", false, 0, ""},
      {"huge claimed length", std::string("\xff\xff\xff\xff\x07\x00", 6), MaxBodyLength,
       "packet body length 2147483646 is not between 0 and 2097152 bytes", false, 0, ""},
      {"length varint over five bytes", std::string("\xff\xff\xff\xff\xff\x01", 6), 100,
       "VarInt is longer than five bytes", false, 0, ""},
      {"id varint over five bytes", std::string("\x10\xff\xff\xff\xff\xff\x01", 7), 100,
       "VarInt is longer than five bytes", false, 0, ""},
      {"cut in the body", Frame(0, "abcdef").substr(0, 5), 100, "", false, 0, ""},
      {"cut in the length", "\x80", 100, "", false, 0, ""},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(c.Name + (byteByByte ? " (byte by byte)" : ""));
      auto out = decode(c.Input, c.MaxBody, byteByByte);
      EXPECT_EQ(out.Error, c.Error);
      EXPECT_EQ(out.Done, c.Done);
      if (c.Done) {
        EXPECT_EQ(out.Result.Id, c.Id);
        EXPECT_EQ(std::string(out.Result.Body.begin(), out.Result.Body.end()), c.Body);
        // Bytes after the frame are not counted, so "ab" followed by "zz" uses the same number as
        // "ab" alone.
        EXPECT_EQ(out.Used, Frame(c.Id, c.Body).size());
      }
    }
  }
}

TEST(Framing, ClaimedLengthDoesNotAllocateAhead) {
  // A sender announcing the largest body but sending ten bytes costs about ten bytes.
  std::string head;
  // One more than the largest body, because the length includes the one-byte id that follows.
  AppendVarInt(head, static_cast<std::int32_t>(MaxBodyLength + 1));
  head += '\x00';
  head += std::string(10, 'y');
  FrameDecoder d;
  auto b = bytes(head);
  auto used = d.Feed(b);
  ASSERT_TRUE(used);
  EXPECT_FALSE(d.Done());
  EXPECT_TRUE(d.Started());
  // The claimed body is 2097152 bytes, so a capacity this small shows that memory grows with what
  // arrives, not with what is announced.
  EXPECT_LE(d.Result().Body.capacity(), 4096u);
}

}  // namespace
}  // namespace mcping
