/*
 * Checks the c-ares resolver against a fake DNS server that serves the records a test has added.
 * The fixture holds the server, the io_context and the resolver, and RunAwaitable drives one
 * coroutine on the context and returns its result. The later tests put a PingClient on top to see
 * lookups inside a whole exchange. A resolver has to be destroyed and the context run once more
 * before the context itself goes away, which is what close does.
 */
#include "lib/mcping/ares_resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "lib/mcping/framing.h"
#include "lib/mcping/ping.h"
#include "test_servers.h"

namespace mcping {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RunAwaitable;

class AresResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { open(AresOptions{dns.Address(), 1000ms, 2}); }

  // Winds down the resolver already open before making a new one, so a test can call it again for
  // other settings after SetUp.
  void open(AresOptions options) {
    close();
    auto r = AresResolver::Create(ctx.get_executor(), options);
    ASSERT_TRUE(r) << r.error().Text();
    resolver = std::move(*r);
  }

  // Destroys the resolver and lets it wind down on its strand.
  void close() {
    // Nothing is open yet when SetUp calls open for the first time.
    if (!resolver) return;
    resolver.reset();
    // A context that was stopped or ran out of work returns from run at once until it is
    // restarted, and the resolver's last handlers would stay unexecuted.
    ctx.restart();
    ctx.run();
  }

  void TearDown() override { close(); }

  base::Result<std::vector<SrvRecord>> srv(std::string name) {
    // The lambda refers to the parameter, which stays alive because the call returns only when the
    // result is there.
    return RunAwaitable<base::Result<std::vector<SrvRecord>>>(
        ctx, [&] { return resolver->LookupSRV(name); });
  }
  base::Result<std::vector<tcp::endpoint>> host(std::string name, std::string service) {
    return RunAwaitable<base::Result<std::vector<tcp::endpoint>>>(
        ctx, [&] { return resolver->LookupHost(name, service); });
  }

  // Members are destroyed in reverse order: the resolver before the context it runs on, and the
  // server last.
  testing::FakeDnsServer dns;
  asio::io_context ctx;
  std::unique_ptr<AresResolver> resolver;
};

TEST_F(AresResolverTest, SrvRecordsAsServed) {
  dns.AddSrv("_minecraft._tcp.play.test", {"a.test", 25566, 10, 5});
  dns.AddSrv("_minecraft._tcp.play.test", {"mc.b.test", 19132, 20, 0});
  auto r = srv("_minecraft._tcp.play.test");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  auto records = *r;
  // Sorted because the test does not rely on the order in which the records arrive.
  std::sort(records.begin(), records.end(),
            [](const SrvRecord& a, const SrvRecord& b) { return a.Priority < b.Priority; });
  EXPECT_EQ(records[0], (SrvRecord{"a.test", 25566, 10, 5}));
  EXPECT_EQ(records[1], (SrvRecord{"mc.b.test", 19132, 20, 0}));
}

TEST_F(AresResolverTest, UnknownNamesFail) {
  auto r = srv("_minecraft._tcp.none.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup _minecraft._tcp.none.test: Domain name not found");
  auto h = host("none.test", "1");
  ASSERT_FALSE(h);
  // Checked up to the name only, which leaves the wording of the cause open.
  EXPECT_TRUE(h.error().Text().starts_with("lookup none.test: ")) << h.error().Text();
}

TEST_F(AresResolverTest, HostAddressesWithThePort) {
  dns.AddA("target.test", {127, 0, 0, 7});
  dns.AddA("target.test", {127, 0, 0, 8});
  auto r = host("target.test", "4321");
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> got;
  for (const auto& ep : *r)
    got.push_back(fmt::format("{}:{}", ep.address().to_string(), ep.port()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.7:4321", "127.0.0.8:4321"}));
}

TEST_F(AresResolverTest, IpLiteralsNeedNoQuestion) {
  int before = dns.Questions();
  auto v4 = host("127.0.0.1", "25565");
  auto v6 = host("::1", "80");
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v4->at(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 25565));
  EXPECT_EQ(v6->at(0), tcp::endpoint(asio::ip::make_address("::1"), 80));
  // An unchanged count shows that the literals were converted without asking the server.
  EXPECT_EQ(dns.Questions(), before);
}

TEST_F(AresResolverTest, SilentServerTimesOut) {
  dns.SetSilent(true);
  open(AresOptions{dns.Address(), 100ms, 1});
  auto r = srv("_minecraft._tcp.play.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "lookup _minecraft._tcp.play.test: Timeout while contacting DNS servers");
  // Shows that the question did reach the server, so the timeout comes from its silence.
  EXPECT_GE(dns.Questions(), 1);
}

TEST_F(AresResolverTest, ManyConcurrentLookups) {
  constexpr int n = 60;
  for (int i = 0; i < n; ++i)
    dns.AddA(fmt::format("h{}.test", i), {127, 0, 1, static_cast<std::uint8_t>(i)});
  std::mutex m;
  std::vector<std::string> ok;
  std::atomic<int> done{0};
  ctx.restart();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await resolver->LookupHost(fmt::format("h{}.test", i), "1");
          {
            std::lock_guard lock(m);
            if (r && r->size() == 1) ok.push_back(r->front().address().to_string());
          }
          // Failed lookups count too, so one of them cannot keep the test waiting. The last to
          // finish stops the context, whose run might otherwise go on for work the resolver still
          // holds.
          if (++done == n) ctx.stop();
        },
        asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok.size(), static_cast<std::size_t>(n));
  std::sort(ok.begin(), ok.end());
  EXPECT_EQ(ok.front(), "127.0.1.0");
}

TEST_F(AresResolverTest, PingThroughSrvRecords) {
  // Guards seen, which both the server's callback and the test body use.
  std::mutex m;
  testing::Seen seen;
  testing::ScriptedServer server([&](testing::Conn& c) {
    if (!testing::ReadHandshakeAndRequest(c, seen, m)) return;
    std::string body;
    AppendString(body, R"({"description":"via srv"})");
    c.Write(Frame(0, body));
    if (!testing::ReadPing(c, seen, m)) return;
    std::string pong;
    {
      std::lock_guard lock(m);
      AppendLong(pong, seen.Ping);
    }
    c.Write(Frame(1, pong));
    c.WaitForClose();
  });
  dns.AddSrv("_minecraft._tcp.play.test", {"target.test.", server.Port(), 0, 0});
  dns.AddA("target.test", {127, 0, 0, 1});
  PingClient client(*resolver);
  auto r = RunAwaitable<base::Result<PingResult>>(ctx, [&] { return client.Ping("play.test"); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusJSON, R"({"description":"via srv"})");
  std::lock_guard lock(m);
  // The handshake must carry the name that was asked for and the default port, not the SRV target
  // and its port, although the connection goes there.
  EXPECT_EQ(seen.Host, "play.test");
  EXPECT_EQ(seen.Port, 25565);
}

TEST_F(AresResolverTest, TimeLimitCancelsAPendingLookup) {
  dns.SetSilent(true);
  // The resolver's 5000ms lies far above the client's 100ms, so the error can only come from the
  // client's limit.
  open(AresOptions{dns.Address(), 5000ms, 1});
  PingOptions o;
  o.ExchangeLimit = 100ms;
  PingClient client(*resolver, o);
  auto r = RunAwaitable<base::Result<PingResult>>(ctx, [&] { return client.Ping("play.test"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to connect: time limit of 100ms for the exchange reached");
  // The question is still open at c-ares; closing the resolver now fails it quietly.
  EXPECT_GE(dns.Questions(), 1);
}

}  // namespace
}  // namespace mcping
