/*
 * Drives PingClient over loopback sockets against servers whose replies are scripted byte by byte,
 * with FakeResolver answering the SRV and host lookups. The ping helper blocks until the coroutine
 * has finished, then the test checks the result, the whole error text and the order of lookups.
 * What a server read from the client goes into a Seen record, shared between the script and the
 * test and guarded by a mutex. The cases run from a full exchange through size bounds, broken
 * replies and address forms to candidate order, time limits and many pings at once.
 */
#include "lib/mcping/ping.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "lib/mcping/address.h"
#include "lib/mcping/framing.h"
#include "lib/mcping/status.h"
#include "test_servers.h"

namespace mcping {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::FakeResolver;
using testing::Loopback;
using testing::ScriptedServer;
using testing::Seen;

// Holds both JSON escapes and raw UTF-8, so comparing it with StatusJSON shows that the text
// arrives byte for byte, neither parsed nor rewritten.
constexpr std::string_view statusText =
    R"({"version":{"name":"1.20.2","protocol":764},"players":{"max":20,"online":1},)"
    R"("description":{"text":"caf\u00e9 \"quoted\""},"note":"é ☃"})";

// A status body is one string field: a VarInt with the length in bytes, then the text.
std::string stringBody(std::string_view text) {
  std::string body;
  AppendString(body, text);
  return body;
}

std::string longBody(std::int64_t v) {
  std::string body;
  AppendLong(body, v);
  return body;
}

// Whole seconds, the unit of the value the client sends in its ping.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A well-behaved server, recording what the client sent.
struct GoodServer {
  // Server comes last in this struct: its script uses the other members, so they must be
  // constructed before it and destroyed after it. Status is read without the mutex, so tests set
  // it before they ping.
  std::mutex Mutex;
  Seen Saw;
  std::string Status{statusText};
  ScriptedServer Server{[this](Conn& c) {
    if (!testing::ReadHandshakeAndRequest(c, Saw, Mutex)) return;
    c.Write(Frame(0, stringBody(Status)));
    if (!testing::ReadPing(c, Saw, Mutex)) return;
    std::int64_t v;
    {
      // Copies the value out so that the mutex is not held during the write.
      std::lock_guard lock(Mutex);
      v = Saw.Ping;
    }
    c.Write(Frame(1, longBody(v)));
    // Leaves the closing to the client, so a server-side close cannot disturb the reading of the
    // pong.
    c.WaitForClose();
  }};
};

// Limits of a few seconds, so a ping that hangs ends as a failed test instead of stalling the run.
PingOptions quick() {
  PingOptions o;
  o.ConnectLimit = 2s;
  o.ExchangeLimit = 3s;
  return o;
}

// The coroutine refers to client and address by reference; both outlive it because this call
// returns only with its result.
base::Result<PingResult> ping(const PingClient& client, std::string address, int threads = 1) {
  return testing::RunAwaitable<base::Result<PingResult>>([&]() { return client.Ping(address); },
                                                         threads);
}

TEST(Ping, FullExchangeWithPortGiven) {
  GoodServer good;
  FakeResolver dns;
  PingClient client(dns, quick());
  std::int64_t before = unixNow();
  auto r = ping(client, fmt::format("127.0.0.1:{}", good.Server.Port()));
  std::int64_t after = unixNow();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusJSON, statusText);
  EXPECT_GE(r->Latency.count(), 0);
  EXPECT_EQ(r->LatencyMillis(),
            std::chrono::duration_cast<std::chrono::milliseconds>(r->Latency).count());

  std::lock_guard lock(good.Mutex);
  EXPECT_EQ(good.Saw.Protocol, 764);
  EXPECT_EQ(good.Saw.Host, "127.0.0.1");
  EXPECT_EQ(good.Saw.Port, good.Server.Port());
  EXPECT_EQ(good.Saw.NextState, 1);
  EXPECT_EQ(good.Saw.StatusRequestId, 0);
  EXPECT_EQ(good.Saw.StatusRequestBodySize, 0u);
  EXPECT_EQ(good.Saw.PingId, 1);
  // The ping value is the client's clock in seconds, so it must lie between the readings taken
  // around the call.
  EXPECT_GE(good.Saw.Ping, before);
  EXPECT_LE(good.Saw.Ping, after);
  EXPECT_TRUE(dns.SrvCalls.empty());  // a port was given: no SRV lookup
}

TEST(Ping, BodyExactlyAtTheBoundIsAccepted) {
  GoodServer good;
  // String header (3-byte VarInt) plus text fill the body bound exactly.
  good.Status = std::string(MaxBodyLength - 3, 'x');
  // The text is 2097152 - 3 = 2097149 bytes. That is below 2^21, so its length fits three VarInt
  // bytes of seven bits each, and header and text add up to 2097152.
  ASSERT_EQ(stringBody(good.Status).size(), MaxBodyLength);
  FakeResolver dns;
  // The packet bound alone: by default a text this long is refused as a status document.
  PingOptions options = quick();
  options.MaxStatusLength = MaxBodyLength;
  PingClient client(dns, options);
  auto r = ping(client, fmt::format("127.0.0.1:{}", good.Server.Port()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusJSON.size(), MaxBodyLength - 3);
}

// The growth of the process's peak resident memory while `fn` runs, in bytes.
template <class Fn>
long peakGrowth(Fn fn) {
  // Reads one field of the Linux process status, in KiB. The substr call skips the name and its
  // colon, stol skips the blanks and stops before the unit. A field that is not found gives -1.
  auto kib = [](std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with(name)) return std::stol(line.substr(name.size() + 1));
    return -1L;
  };
  // The baseline is the current resident size, because resetting the peak brings it down to that
  // size and not to zero. The inner block closes the file, and so flushes the write, before fn
  // runs.
  long before = kib("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");  // the peak starts again from here
    reset << "5";
  }
  fn();
  return (kib("VmHWM") - before) * 1024;
}

// A hostile server's status text: bounded before it is decoded, and its decoding bounded too.
TEST(Ping, StatusTextOverTheDocumentBoundFailsBeforeDecoding) {
  GoodServer good;
  FakeResolver dns;
  PingClient client(dns, quick());
  std::string address = fmt::format("127.0.0.1:{}", good.Server.Port());
  // Within one packet, over the document bound.
  good.Status = std::string(MaxStatusBytes + 1, ' ');
  auto r = ping(client, address);
  ASSERT_FALSE(r);
  // The error names the string length and not a JSON fault, although a text of blanks is no
  // document either: the refusal came before any parsing.
  EXPECT_EQ(r.error().Text(),
            "failed to decode status text: field 0: string length 1048577 is over the limit of "
            "1048576 bytes");
  // A document of exactly the bound is taken and decodes.
  std::string doc = R"({"description":"x","players":{"max":1,"online":0},"pad":")";
  // The opening part is 57 bytes and the closing quote and brace take 2, so 1048576 - 57 - 2 =
  // 1048517 bytes of padding reach the bound exactly.
  doc += std::string(MaxStatusBytes - doc.size() - 2, 'p') + "\"}";
  ASSERT_EQ(doc.size(), MaxStatusBytes);
  good.Status = doc;
  r = ping(client, address);
  ASSERT_TRUE(r) << r.error().Text();
  auto decoded = DecodeStatus(r->StatusJSON);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Motd(), "x");
  // DecodeStatus keeps the bound by itself, without a ping. A trailing blank is valid JSON, so
  // only the length can be the reason for the refusal.
  EXPECT_FALSE(DecodeStatus(doc + " "));
}

TEST(Ping, ChatComponentFloodFailsToDecodeInBoundedMemory) {
  GoodServer good;
  // Some 350,000 empty components in under a megabyte; decoded whole they would take over 140 MB.
  std::string flood = R"({"description":[)";
  while (flood.size() + 3 + 4 <= MaxStatusBytes) flood += R"("",)";
  // Each round of the loop adds 3 bytes and leaves room for these 4. The last empty string has no
  // comma after it, which keeps the array valid JSON, so the decoder must fail on the count and
  // not on the syntax.
  flood += R"(""]})";
  ASSERT_LE(flood.size(), MaxStatusBytes);
  good.Status = flood;
  FakeResolver dns;
  PingClient client(dns, quick());
  // Stays empty if the ping fails, since an ASSERT inside the lambda leaves only the lambda. The
  // check after the measurement catches that.
  std::optional<base::Result<StatusDocument>> decoded;
  long growth = peakGrowth([&] {
    auto r = ping(client, fmt::format("127.0.0.1:{}", good.Server.Port()));
    ASSERT_TRUE(r) << r.error().Text();
    decoded = DecodeStatus(r->StatusJSON);
  });
  // Covers the ping and the decoding together, so the copies of the text made on the way count
  // towards the 48 MiB too.
  EXPECT_LT(growth, 48L << 20);
  ASSERT_TRUE(decoded);
  ASSERT_FALSE(*decoded);
  // Index 9999 is the 10,000th element. It goes over the limit because the enclosing description
  // counts as a component as well.
  EXPECT_EQ(decoded->error().Text(), "description: [9999]: more than 10000 chat components");
}

// Servers that misbehave in one way each. The expected text is the whole error, with {} for
// the value the client sent in its ping where it appears.
TEST(Ping, MisbehavingServers) {
  using Script = std::function<void(Conn&, std::mutex&, Seen&)>;
  // Reads the handshake and the status request properly, then lets rest misbehave, so the fault
  // lies in the status response and not earlier.
  auto afterRequest = [](std::function<void(Conn&)> rest) -> Script {
    return [rest](Conn& c, std::mutex& m, Seen& s) {
      if (testing::ReadHandshakeAndRequest(c, s, m)) rest(c);
    };
  };
  // Also sends a valid status and reads the ping, so the fault lies in the pong. The mutex stays
  // locked while rest runs, which works because the test takes it only after the ping has
  // returned.
  auto afterPing = [](std::function<void(Conn&, std::int64_t)> rest) -> Script {
    return [rest](Conn& c, std::mutex& m, Seen& s) {
      if (!testing::ReadHandshakeAndRequest(c, s, m)) return;
      c.Write(Frame(0, stringBody("{}")));
      if (!testing::ReadPing(c, s, m)) return;
      std::lock_guard lock(m);
      rest(c, s.Ping);
    };
  };
  struct Case {
    std::string Name;
    Script Run;
    // An empty text means that only the "failed to " prefix is checked. HasCause is false where
    // the client itself finds the fault and wraps no lower error.
    std::string Error;
    bool HasCause = true;
  };
  std::string oversized;
  // The frame length counts the one-byte packet id as well, so MaxBodyLength + 2 announces a body
  // of 2097153 bytes, one over the bound.
  AppendVarInt(oversized, static_cast<std::int32_t>(MaxBodyLength + 2));
  oversized += '\x00';
  const std::vector<Case> cases = {
      {"silent after accepting", [](Conn& c, std::mutex&, Seen&) { c.WaitForClose(); },
       "failed to receive status response: time limit of 300ms for the exchange reached"},
      {"oversized body", afterRequest([&](Conn& c) {
         c.Write(oversized);
         c.WaitForClose();
       }),
       "failed to receive status response: packet body length 2097153 is not between 0 and "
       "2097152 bytes"},
      {"negative frame length", afterRequest([](Conn& c) {
         // The first five bytes are the VarInt -1; taking off the packet id leaves the -2 in the
         // error. The explicit size keeps the zero byte in the string.
         c.Write(std::string("\xff\xff\xff\xff\x0f\x00", 6));
         c.WaitForClose();
       }),
       "failed to receive status response: packet body length -2 is not between 0 and 2097152 "
       "bytes"},
      {"VarInt over five bytes", afterRequest([](Conn& c) {
         // In every byte the high bit says that another follows, so the number has not ended after
         // five.
         c.Write(std::string(6, '\xff'));
         c.WaitForClose();
       }),
       "failed to receive status response: VarInt is longer than five bytes"},
      {"closes mid-packet", afterRequest([](Conn& c) {
         // 0x64 announces 100 bytes, but only the id and ten digits follow. The literal is split
         // because the hex escape would otherwise take in the digits after it.
         c.Write(
             std::string("\x64\x00"
                         "0123456789",
                         12));
       }),
       "failed to receive status response: connection closed by the server in the middle of a "
       "packet"},
      {"closes before answering", afterRequest([](Conn&) {}),
       "failed to receive status response: connection closed by the server"},
      {"closes at once", [](Conn&, std::mutex&, Seen&) {},
       ""},  // the handshake may or may not be written before the reset: checked below
      {"string longer than the body", afterRequest([](Conn& c) {
         // The frame is intact, but the string inside claims 0x32 = 50 bytes and only ten remain.
         // The fault therefore shows when the field is decoded, not when the packet is received.
         c.Write(Frame(0, std::string("\x32"
                                      "0123456789")));
         c.WaitForClose();
       }),
       "failed to decode status text: field 0: string length 50 exceeds the 10 remaining bytes"},
      {"negative string length", afterRequest([](Conn& c) {
         c.Write(Frame(0, std::string("\xff\xff\xff\xff\x0f", 5)));
         c.WaitForClose();
       }),
       "failed to decode status text: field 0: string length -1 is negative"},
      {"empty status body", afterRequest([](Conn& c) {
         c.Write(Frame(0, ""));
         c.WaitForClose();
       }),
       "failed to decode status text: field 0: unexpected end of packet"},
      {"trickles bytes forever", afterRequest([](Conn& c) {
         // Bytes keep arriving every 10ms, so a limit that began anew with each read would not end
         // this. The limit covers the whole exchange and stops it long before 100000 bytes. Once
         // the client has closed, send fails and ends the loop; MSG_NOSIGNAL keeps that failure
         // from killing the test process.
         std::string head;
         AppendVarInt(head, 100000);
         c.Write(head + '\x00');
         while (::send(c.Fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(10ms);
       }),
       "failed to receive status response: time limit of 300ms for the exchange reached"},
      {"no pong", afterPing([](Conn& c, std::int64_t) { c.WaitForClose(); }),
       "failed to receive pong: time limit of 300ms for the exchange reached"},
      {"pong mismatch", afterPing([](Conn& c, std::int64_t v) {
         c.Write(Frame(1, longBody(v + 1)));
         c.WaitForClose();
       }),
       "pong mismatch: sent {}, received {+1}", false},
      {"short pong", afterPing([](Conn& c, std::int64_t) {
         // A pong needs the eight bytes of a long; four arrive.
         c.Write(Frame(1, "abcd"));
         c.WaitForClose();
       }),
       "failed to decode pong: field 0: unexpected end of packet"},
      {"oversized pong", afterPing([&](Conn& c, std::int64_t) {
         c.Write(oversized);
         c.WaitForClose();
       }),
       "failed to receive pong: packet body length 2097153 is not between 0 and 2097152 bytes"},
      {"closes instead of pong", afterPing([](Conn&, std::int64_t) {}),
       "failed to receive pong: connection closed by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the server, whose script refers to both.
    std::mutex m;
    Seen seen;
    ScriptedServer server([&](Conn& conn) { c.Run(conn, m, seen); });
    FakeResolver dns;
    PingOptions o;
    // Both limits are short to keep the silent cases quick, and the 300ms appears in their
    // expected errors.
    o.ConnectLimit = 300ms;
    o.ExchangeLimit = 300ms;
    PingClient client(dns, o);
    auto r = ping(client, fmt::format("127.0.0.1:{}", server.Port()));
    ASSERT_FALSE(r);
    if (c.Error.empty()) {
      EXPECT_TRUE(r.error().Text().starts_with("failed to ")) << r.error().Text();
      continue;
    }
    std::string expected = c.Error;
    // The ping value is known only after the run, so this text is built from what the server saw.
    if (expected.find("{+1}") != std::string::npos) {
      std::lock_guard lock(m);
      expected = fmt::format("pong mismatch: sent {}, received {}", seen.Ping, seen.Ping + 1);
    }
    EXPECT_EQ(r.error().Text(), expected);
    EXPECT_EQ(r.error().Cause().has_value(), c.HasCause);
  }
}

TEST(Ping, GarbageNeverSucceeds) {
  const std::vector<std::string> replies = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      std::string("\x03\x00\x01\x7b", 4),
      std::string(64, '\0'),
      std::string("\x05\x00\x03{}}", 6) + std::string(20, '\x80'),
  };
  // Two of the replies begin with a well-formed status packet: 03 00 01 7b is length 3, id 0 and a
  // one-byte string. They must fail for want of a proper pong. Which step fails differs by reply,
  // so only the prefix is compared.
  for (const auto& reply : replies) {
    std::mutex m;
    Seen seen;
    ScriptedServer server([&](Conn& c) {
      if (testing::ReadHandshakeAndRequest(c, seen, m)) c.Write(reply);
    });
    FakeResolver dns;
    PingOptions o;
    o.ExchangeLimit = 500ms;
    PingClient client(dns, o);
    auto r = ping(client, fmt::format("127.0.0.1:{}", server.Port()));
    ASSERT_FALSE(r) << reply;
    EXPECT_TRUE(r.error().Text().starts_with("failed to ")) << r.error().Text();
  }
}

TEST(Ping, RefusedConnectionCarriesTheRefusal) {
  testing::RefusingPort refusing;
  FakeResolver dns;
  PingClient client(dns, quick());
  auto r = ping(client, fmt::format("127.0.0.1:{}", refusing.Port()));
  ASSERT_FALSE(r);
  // The text is the cause's own text behind "failed to connect: ", and the cause stays available
  // by itself.
  EXPECT_EQ(r.error().Text(),
            fmt::format("failed to connect: 127.0.0.1:{}: Connection refused", refusing.Port()));
  ASSERT_TRUE(r.error().Cause());
  EXPECT_EQ(r.error().Cause()->Text(),
            fmt::format("127.0.0.1:{}: Connection refused", refusing.Port()));
}

TEST(Ping, MalformedAddressesFailAsConnecting) {
  FakeResolver dns;
  PingClient client(dns, quick());
  const std::pair<std::string, std::string> cases[] = {
      {"::1:25565", "failed to connect: address ::1:25565: too many colons in address"},
      {"[::1", "failed to connect: address [::1: missing ']' in address"},
      {"host:99999", "failed to connect: host:99999: invalid port"},
  };
  for (const auto& [address, error] : cases) {
    auto r = ping(client, address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().Text(), error);
    EXPECT_TRUE(r.error().Cause());
  }
  // A malformed address is refused before any lookup is made.
  EXPECT_TRUE(dns.SrvCalls.empty());
  EXPECT_TRUE(dns.HostCalls.empty());
}

TEST(Ping, HandshakePortUsesIntegerLiteralNotation) {
  GoodServer good;
  FakeResolver dns;
  // The connection goes wherever the resolver sends the service; the handshake reads the port.
  dns.Hosts[{"mc.test", "0x_63DD"}] = {Loopback(good.Server.Port())};
  dns.Hosts[{"mc.test", "0o17"}] = {Loopback(good.Server.Port())};
  dns.Hosts[{"mc.test", "minecraft"}] = {Loopback(good.Server.Port())};
  PingClient client(dns, quick());

  // 0x_63DD is 25565, with the underscore allowed after the prefix, and 0o17 below is 15. The
  // resolver gets the text as written.
  auto hex = ping(client, "mc.test:0x_63DD");
  ASSERT_TRUE(hex) << hex.error().Text();
  {
    // The lock ends with this block. Held into the next ping, it would block the server script,
    // which needs it to record the handshake.
    std::lock_guard lock(good.Mutex);
    EXPECT_EQ(good.Saw.Port, 25565);
    EXPECT_EQ(good.Saw.Host, "mc.test");
  }
  auto octal = ping(client, "mc.test:0o17");
  ASSERT_TRUE(octal) << octal.error().Text();
  {
    std::lock_guard lock(good.Mutex);
    EXPECT_EQ(good.Saw.Port, 15);
  }
  // The resolver knows this service name, so connecting is not what fails: the handshake needs a
  // number, and the name is not one.
  auto name = ping(client, "mc.test:minecraft");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "failed to read port: parsing port \"minecraft\": invalid syntax");
  EXPECT_TRUE(name.error().Cause());
  EXPECT_TRUE(dns.SrvCalls.empty());
}

TEST(Ping, DecimalPortWithLeadingZeroConnectsInDecimal) {
  GoodServer good;
  FakeResolver dns;
  PingClient client(dns, quick());
  // "0" + port connects to the port in decimal; the handshake reads the same text as octal.
  std::string text = fmt::format("0{}", good.Server.Port());
  // The outcome depends on the port the server got. With 40123 the text 040123 is octal for 16467,
  // which the handshake then carries; with 48123 the digit 8 is not octal and the ping fails.
  auto octal = ParsePortNumber(text);
  auto r = ping(client, "127.0.0.1:" + text);
  if (octal) {
    ASSERT_TRUE(r) << r.error().Text();
    std::lock_guard lock(good.Mutex);
    EXPECT_EQ(good.Saw.Port, *octal);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to read port: " + octal.error().Text());
  }
  // Holds for both outcomes: the lookup used the decimal port without the zero, and it took place
  // even where the port could not be read for the handshake.
  EXPECT_EQ(dns.HostCalls,
            std::vector<std::string>{fmt::format("127.0.0.1 {}", good.Server.Port())});
}

TEST(Ping, SrvTargetsInPriorityOrderThenTheHost) {
  GoodServer good;
  testing::RefusingPort refusing;
  FakeResolver dns;
  // The fields are target, port, priority and weight. The lower priority value goes first, so
  // first.test is tried before second.test although it is listed after it.
  dns.Srv["_minecraft._tcp.play.test"] = {{"second.test.", 2222, 20, 5},
                                          {"first.test.", 1111, 10, 5}};
  dns.Hosts[{"first.test.", "1111"}] = {Loopback(refusing.Port())};
  dns.Hosts[{"second.test.", "2222"}] = {Loopback(good.Server.Port())};
  PingClient client(dns, quick());
  auto r = ping(client, "play.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dns.SrvCalls, std::vector<std::string>{"_minecraft._tcp.play.test"});
  EXPECT_EQ(dns.HostCalls, (std::vector<std::string>{"first.test. 1111", "second.test. 2222"}));
  std::lock_guard lock(good.Mutex);
  EXPECT_EQ(good.Saw.Host, "play.test");  // never the SRV target
  EXPECT_EQ(good.Saw.Port, 25565);        // never the SRV port
}

TEST(Ping, WeightsOrderTargetsOfOnePriority) {
  GoodServer good;
  testing::RefusingPort refusing;
  FakeResolver dns;
  dns.Srv["_minecraft._tcp.play.test"] = {{"a.test", 1, 10, 1}, {"b.test", 2, 10, 9}};
  dns.Hosts[{"a.test", "1"}] = {Loopback(refusing.Port())};
  dns.Hosts[{"b.test", "2"}] = {Loopback(refusing.Port())};
  dns.Hosts[{"play.test", "25565"}] = {Loopback(good.Server.Port())};
  PingOptions o = quick();
  // Sum 10: a pick of 5 passes a (1) and lands on b (10); then a alone.
  std::vector<std::uint32_t> picks = {5, 1};
  // Each call uses up one entry of picks, so the list must hold one for every draw the client
  // makes. The pick is capped at bound, the largest value allowed.
  o.Random = [&picks](std::uint32_t bound) {
    std::uint32_t v = std::min(picks.front(), bound);
    picks.erase(picks.begin());
    return v;
  };
  PingClient client(dns, o);
  auto r = ping(client, "play.test");
  ASSERT_TRUE(r) << r.error().Text();
  // Both targets refuse, which makes the whole order visible, ending with the host itself on the
  // default port.
  EXPECT_EQ(dns.HostCalls, (std::vector<std::string>{"b.test 2", "a.test 1", "play.test 25565"}));
}

TEST(Ping, FailedSrvLookupFallsBackToTheHost) {
  GoodServer good;
  FakeResolver dns;
  dns.Hosts[{"play.test", "25565"}] = {Loopback(good.Server.Port())};
  PingClient client(dns, quick());
  // An empty port after the colon counts as no port: the SRV lookup is made, and 25565 is used for
  // the host.
  auto r = ping(client, "play.test:");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dns.SrvCalls, std::vector<std::string>{"_minecraft._tcp.play.test"});
  EXPECT_EQ(dns.HostCalls, std::vector<std::string>{"play.test 25565"});
  std::lock_guard lock(good.Mutex);
  EXPECT_EQ(good.Saw.Port, 25565);
}

TEST(Ping, BracketedIPv6WithoutPort) {
  GoodServer good;
  FakeResolver dns;
  dns.Hosts[{"::1", "25565"}] = {Loopback(good.Server.Port())};
  PingClient client(dns, quick());
  auto r = ping(client, "[::1]");
  ASSERT_TRUE(r) << r.error().Text();
  // The brackets are gone from both lookups and from the handshake. Without a port even an IP
  // literal is looked up as SRV.
  EXPECT_EQ(dns.SrvCalls, std::vector<std::string>{"_minecraft._tcp.::1"});
  EXPECT_EQ(dns.HostCalls, std::vector<std::string>{"::1 25565"});
  std::lock_guard lock(good.Mutex);
  EXPECT_EQ(good.Saw.Host, "::1");
  EXPECT_EQ(good.Saw.Port, 25565);
}

TEST(Ping, AllCandidatesFailWithTheFirstError) {
  testing::RefusingPort one, two;
  FakeResolver dns;
  dns.Srv["_minecraft._tcp.play.test"] = {{"a.test", 1, 1, 0}, {"b.test", 2, 2, 0}};
  dns.Hosts[{"a.test", "1"}] = {Loopback(one.Port())};
  dns.Hosts[{"b.test", "2"}] = {Loopback(two.Port())};
  PingClient client(dns, quick());
  auto r = ping(client, "play.test");
  ASSERT_FALSE(r);
  // All three candidates are tried, but the error reported is that of the first, not the last.
  EXPECT_EQ(r.error().Text(),
            fmt::format("failed to connect: 127.0.0.1:{}: Connection refused", one.Port()));
  EXPECT_EQ(dns.HostCalls, (std::vector<std::string>{"a.test 1", "b.test 2", "play.test 25565"}));
}

TEST(Ping, ConnectLimitMovesOnToTheNextCandidate) {
  GoodServer good;
  FakeResolver dns;
  dns.Srv["_minecraft._tcp.play.test"] = {{"slow.test", 1, 1, 0}, {"good.test", 2, 2, 0}};
  dns.Hanging = {"slow.test"};
  dns.Hosts[{"good.test", "2"}] = {Loopback(good.Server.Port())};
  PingOptions o;
  // This limit applies to each candidate separately: slow.test uses up its 100ms and good.test
  // still gets its own turn within the 5s for the exchange.
  o.ConnectLimit = 100ms;
  o.ExchangeLimit = 5s;
  PingClient client(dns, o);
  auto r = ping(client, "play.test");
  ASSERT_TRUE(r) << r.error().Text();

  // Now the host hangs too. Two waits of 100ms stay far below 5s, so the error is the first
  // candidate's connect limit and not the exchange limit.
  dns.Srv["_minecraft._tcp.play.test"] = {{"slow.test", 1, 1, 0}};
  dns.Hanging = {"slow.test", "play.test"};
  auto failed = ping(client, "play.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "failed to connect: slow.test:1: connect time limit of 100ms reached");
}

TEST(Ping, ExchangeLimitCoversTheSrvLookup) {
  FakeResolver dns;
  dns.Hanging = {"_minecraft._tcp.play.test"};
  PingOptions o;
  o.ExchangeLimit = 100ms;
  PingClient client(dns, o);
  auto r = ping(client, "play.test");
  ASSERT_FALSE(r);
  // Unlike a failed SRV lookup, one that uses up the exchange limit does not fall back to the
  // host, so no host lookup follows.
  EXPECT_EQ(r.error().Text(), "failed to connect: time limit of 100ms for the exchange reached");
  EXPECT_TRUE(dns.HostCalls.empty());
}

TEST(Ping, ManyAtOnceOnSeveralThreads) {
  constexpr int answering = 20, silent = 20;
  std::vector<std::unique_ptr<GoodServer>> goods;
  std::vector<std::unique_ptr<ScriptedServer>> quiet;
  for (int i = 0; i < answering; ++i) goods.push_back(std::make_unique<GoodServer>());
  for (int i = 0; i < silent; ++i)
    quiet.push_back(std::make_unique<ScriptedServer>([](Conn& c) { c.WaitForClose(); }));
  FakeResolver dns;
  PingOptions o;
  // The limit runs for each ping by itself, so the silent servers wait side by side and together
  // take about a second.
  o.ExchangeLimit = 1s;
  PingClient client(dns, o);

  boost::asio::io_context ctx;
  // Guards results, since the coroutines finish on four different threads.
  std::mutex m;
  std::map<std::uint16_t, base::Result<PingResult>> results;
  // The coroutine outlives this call, so port is captured by value. The other captures refer to
  // locals of the test, which remain until the threads are joined.
  auto start = [&](std::uint16_t port) {
    boost::asio::co_spawn(
        ctx,
        [&, port]() -> boost::asio::awaitable<void> {
          // The lock is taken only after the await, so no coroutine is suspended while holding it.
          auto r = co_await client.Ping(fmt::format("127.0.0.1:{}", port));
          std::lock_guard lock(m);
          results.emplace(port, std::move(r));
        },
        boost::asio::detached);
  };
  // All pings are queued before a thread calls run(), which would return at once on a context
  // without work. It returns once they are done, so joining the threads waits for every result.
  for (auto& g : goods) start(g->Server.Port());
  for (auto& q : quiet) start(q->Port());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();

  // The servers are all alive together and so have different ports, giving one entry for each
  // ping. The threads have ended, so results is read without the mutex.
  ASSERT_EQ(results.size(), static_cast<std::size_t>(answering + silent));
  for (auto& g : goods) {
    auto& r = results.at(g->Server.Port());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusJSON, statusText);
  }
  for (auto& q : quiet) {
    auto& r = results.at(q->Port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "failed to receive status response: time limit of 1s for the exchange reached");
  }
}

}  // namespace
}  // namespace mcping
