#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace mcping {

// The largest packet body a server may send us; it bounds what one ping can allocate.
inline constexpr std::size_t MaxBodyLength = 2'097'152;

// Field writers of the game's protocol: VarInt (7 bits a byte, low group first), String (VarInt
// byte length and UTF-8 bytes), Unsigned Short and Long (big-endian).
void AppendVarInt(std::string& out, std::int32_t value);
void AppendString(std::string& out, std::string_view text);
void AppendUnsignedShort(std::string& out, std::uint16_t value);
void AppendLong(std::string& out, std::int64_t value);

// A whole packet: VarInt length of the rest, VarInt id, body.
std::string Frame(std::int32_t id, std::string_view body);

// Reads fields off a packet body in order.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> body) : data_(body) {}

  base::Result<std::int32_t> VarInt();
  // A length over `maxLength` fails before anything is copied.
  base::Result<std::string> String(std::size_t maxLength = SIZE_MAX);
  base::Result<std::uint16_t> UnsignedShort();
  base::Result<std::int64_t> Long();

  std::size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

struct Packet {
  std::int32_t Id = 0;
  std::vector<std::uint8_t> Body;
};

// Assembles one incoming packet from bytes as they arrive. Memory grows with the bytes received,
// never past the body bound, whatever length the sender claims.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxBody = MaxBodyLength) : maxBody_(maxBody) {}

  // Takes bytes until the packet is complete or `data` is used up; returns how many it took.
  // A VarInt over five bytes or a body length outside 0..maxBody fails the packet.
  base::Result<std::size_t> Feed(std::span<const std::uint8_t> data);

  bool Done() const { return state_ == State::Done; }
  bool Started() const { return state_ != State::Length || accBytes_ > 0; }
  Packet& Result() { return packet_; }

 private:
  enum class State { Length, Id, Body, Done };

  std::size_t maxBody_;
  State state_ = State::Length;
  std::uint32_t acc_ = 0;
  int accBytes_ = 0;
  std::int32_t frameLength_ = 0;
  std::size_t bodyLength_ = 0;
  Packet packet_;
};

}  // namespace mcping
