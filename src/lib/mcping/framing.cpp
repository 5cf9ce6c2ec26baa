/*
 * Converts integers and strings to the byte layouts of the game's protocol and back. The Append
 * functions build a body, which Frame wraps with its id and length. On the way in, FrameDecoder
 * cuts one packet out of a stream that may arrive split at any byte, and FieldReader then takes
 * fields off the finished body. Received lengths are checked before they are used to size memory,
 * and failures come back as results.
 */
#include "lib/mcping/framing.h"

#include <fmt/format.h>
#include <algorithm>

namespace mcping {

namespace {

const base::Error errVarIntTooLong{"VarInt is longer than five bytes"};
const base::Error errEndOfPacket{"unexpected end of packet"};

}  // namespace

void AppendVarInt(std::string& out, std::int32_t value) {
  // Shifting the unsigned form brings in zeros, so a negative value ends after five bytes. For 300
  // the loop writes 0xAC (low seven bits 0x2C plus the continuation bit) and the last push writes
  // 0x02.
  auto u = static_cast<std::uint32_t>(value);
  while (u & ~0x7Fu) {
    out.push_back(static_cast<char>((u & 0x7F) | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<char>(u));
}

void AppendString(std::string& out, std::string_view text) {
  AppendVarInt(out, static_cast<std::int32_t>(text.size()));
  out.append(text);
}

void AppendUnsignedShort(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void AppendLong(std::string& out, std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

std::string Frame(std::int32_t id, std::string_view body) {
  std::string idBytes;
  AppendVarInt(idBytes, id);
  std::string out;
  // The length counts the id's own bytes, so the id has to be encoded first: id 0 with a nine-byte
  // body gives length 10.
  AppendVarInt(out, static_cast<std::int32_t>(idBytes.size() + body.size()));
  out += idBytes;
  out.append(body);
  return out;
}

base::Result<std::int32_t> FieldReader::VarInt() {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= data_.size()) return base::Fail(errEndOfPacket);
    std::uint8_t b = data_[pos_++];
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return static_cast<std::int32_t>(value);
  }
  return base::Fail(errVarIntTooLong);
}

base::Result<std::string> FieldReader::String(std::size_t maxLength) {
  auto length = VarInt();
  if (!length) return base::Fail(length.error());
  // This has to come before the casts below, which would turn a negative length into a huge
  // unsigned one.
  if (*length < 0) return base::Fail(fmt::format("string length {} is negative", *length));
  if (static_cast<std::size_t>(*length) > maxLength)
    return base::Fail(
        fmt::format("string length {} is over the limit of {} bytes", *length, maxLength));
  if (static_cast<std::size_t>(*length) > Remaining())
    return base::Fail(
        fmt::format("string length {} exceeds the {} remaining bytes", *length, Remaining()));
  std::string out(reinterpret_cast<const char*>(data_.data() + pos_), *length);
  pos_ += *length;
  return out;
}

base::Result<std::uint16_t> FieldReader::UnsignedShort() {
  if (Remaining() < 2) return base::Fail(errEndOfPacket);
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

base::Result<std::int64_t> FieldReader::Long() {
  if (Remaining() < 8) return base::Fail(errEndOfPacket);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return static_cast<std::int64_t>(v);
}

base::Result<std::size_t> FrameDecoder::Feed(std::span<const std::uint8_t> data) {
  std::size_t used = 0;
  while (used < data.size() && state_ != State::Done) {
    if (state_ == State::Length || state_ == State::Id) {
      std::uint8_t b = data[used++];
      acc_ |= static_cast<std::uint32_t>(b & 0x7F) << (7 * accBytes_);
      ++accBytes_;
      if (b & 0x80) {
        if (accBytes_ == 5) return base::Fail(errVarIntTooLong);
        continue;
      }
      auto value = static_cast<std::int32_t>(acc_);
      if (state_ == State::Length) {
        frameLength_ = value;
        state_ = State::Id;
        acc_ = 0;
        accBytes_ = 0;
        continue;
      }
      packet_.Id = value;
      // accBytes_ was reset after the length, so here it is the size of the id: length 10 with a
      // one-byte id leaves a body of 9. Subtracting in 64 bits cannot overflow, whatever length
      // was sent.
      std::int64_t bodyLength = static_cast<std::int64_t>(frameLength_) - accBytes_;
      if (bodyLength < 0 || bodyLength > static_cast<std::int64_t>(maxBody_))
        return base::Fail(fmt::format("packet body length {} is not between 0 and {} bytes",
                                      bodyLength, maxBody_));
      bodyLength_ = static_cast<std::size_t>(bodyLength);
      // An empty body is done at once, because the loop would need a further byte of input before
      // it could finish the Body state.
      state_ = bodyLength_ == 0 ? State::Done : State::Body;
      continue;
    }
    // Body: grow with what arrived, never beyond the announced (bounded) length.
    auto& body = packet_.Body;
    std::size_t take = std::min(bodyLength_ - body.size(), data.size() - used);
    // Capacity at least doubles to keep repeated copying low, capped at the announced length.
    if (body.capacity() < body.size() + take)
      body.reserve(std::min(bodyLength_, std::max(body.size() + take, 2 * body.capacity())));
    body.insert(body.end(), data.begin() + used, data.begin() + used + take);
    used += take;
    if (body.size() == bodyLength_) state_ = State::Done;
  }
  return used;
}

}  // namespace mcping
