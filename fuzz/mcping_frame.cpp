// The server-list ping's frame reader: a byte stream from a server cut into packets as the ping
// reads them off the socket, then fields (VarInt, String, Unsigned Short, Long) read off each
// body in an order the fuzzer picks.
//
// Checks beyond the sanitizers: the packets do not depend on how the stream arrives, and a packet
// framed again by Frame() decodes to itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/mcping/framing.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mcping_frame: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<mcping::Packet> Packets;
  bool Failed = false;  // the last packet was refused
};

// Packets until the stream ends or one is refused; arrivals of the given sizes. Each packet gets
// a new decoder, and bytes past one packet go to the next, as the ping's reader does it.
Outcome decodeStream(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& sizes,
                     std::size_t maxBody) {
  Outcome o;
  mcping::FrameDecoder decoder(maxBody);
  std::size_t turn = 0;
  while (!stream.empty()) {
    std::size_t n = sizes.empty() ? stream.size()
                                  : std::min(stream.size(), sizes[turn++ % sizes.size()]);
    auto arrival = stream.first(n);
    stream = stream.subspan(n);
    while (!arrival.empty()) {
      auto used = decoder.Feed(arrival);
      if (!used) {
        o.Failed = true;
        return o;
      }
      if (*used > arrival.size()) fail("the decoder took more bytes than it was given");
      if (*used == 0 && !decoder.Done()) fail("the decoder took nothing and is not done");
      arrival = arrival.subspan(*used);
      if (decoder.Done()) {
        if (decoder.Result().Body.size() > maxBody) fail("a body beyond the bound");
        o.Packets.push_back(std::move(decoder.Result()));
        decoder = mcping::FrameDecoder(maxBody);
      }
    }
  }
  return o;
}

void readFields(const mcping::Packet& p, FuzzedDataProvider& ops) {
  mcping::FieldReader r(p.Body);
  for (int i = 0; i < 8 && ops.remaining_bytes() > 0; ++i) {
    std::size_t before = r.Remaining();
    bool ok = false;
    switch (ops.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: ok = r.VarInt().has_value(); break;
      case 1: {
        auto s = r.String();
        ok = s.has_value();
        if (ok && s->size() > before) fail("a string longer than the body");
        break;
      }
      case 2: ok = r.UnsignedShort().has_value(); break;
      default: ok = r.Long().has_value(); break;
    }
    if (r.Remaining() > before) fail("a read moved backwards");
    if (!ok) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A small bound too, so that lengths at and beyond it are reached.
  std::size_t maxBody = in.ConsumeBool() ? mcping::MaxBodyLength
                                         : in.ConsumeIntegralInRange<std::size_t>(0, 300);
  std::vector<std::size_t> sizes(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& s : sizes) s = in.ConsumeIntegralInRange<std::size_t>(1, 32);
  auto opBytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  auto stream = in.ConsumeRemainingBytes<std::uint8_t>();

  auto whole = decodeStream(stream, {}, maxBody);
  auto pieces = decodeStream(stream, sizes, maxBody);
  if (whole.Failed != pieces.Failed || whole.Packets.size() != pieces.Packets.size())
    fail("the packets depend on how the stream arrives");
  for (std::size_t i = 0; i < whole.Packets.size(); ++i) {
    const auto& p = whole.Packets[i];
    if (p.Id != pieces.Packets[i].Id || p.Body != pieces.Packets[i].Body)
      fail("a packet depends on how the stream arrives");
    std::string framed =
        mcping::Frame(p.Id, std::string_view(reinterpret_cast<const char*>(p.Body.data()),
                                             p.Body.size()));
    auto again = decodeStream(
        std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()), {},
        mcping::MaxBodyLength + 16);
    if (again.Failed || again.Packets.size() != 1 || again.Packets[0].Id != p.Id ||
        again.Packets[0].Body != p.Body)
      fail("a packet framed again does not decode to itself");
  }
  FuzzedDataProvider ops(opBytes.data(), opBytes.size());
  for (const auto& p : whole.Packets) readFields(p, ops);
  return 0;
}
