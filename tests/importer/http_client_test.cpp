#include "lib/http/client.h"

#include <gtest/gtest.h>

#include <future>

#include "fixture.h"
#include "support/gate_server.h"

namespace {

using namespace testsupport;
using boost::json::object;
using namespace std::chrono_literals;

class HttpClientTest : public WithFakeServer<> {
 protected:
  http::Client client_{5s};
};

// Records what a transfer delivers, so that tests can tell one call of Accept from several and a
// streamed body from one handed over whole. Built with false, it turns the body down at the head,
// after which Write isn't expected to add anything.
class Collect : public http::BodySink {
 public:
  explicit Collect(bool accept = true) : accept_(accept) {}
  bool Accept(const http::ClientResponse& head) override {
    ++heads;
    status = head.StatusCode;
    return accept_;
  }
  base::Result<void> Write(std::string_view chunk) override {
    ++pieces;
    body += chunk;
    return {};
  }
  bool accept_;
  int heads = 0, pieces = 0, status = 0;
  std::string body;
};

// The reason phrase is taken from the server's answer, as the made-up one for 418 shows.
TEST_F(HttpClientTest, GetSendsHeadersAndReadsStatusAndBody) {
  server_->SetRoutes(
      {{"/a?x=1", object{{"body", "hello"}, {"require", object{{"x-api-key", "k1"}}}}},
       {"/teapot", object{{"status", 418}, {"reason", "Short And Stout"}}},
       {"/gone", object{{"status", 404}}}});
  auto r = client_.Get(server_->URL("/a?x=1"), {{"x-api-key", "k1"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(r->Body, "hello");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Headers["x-api-key"].as_string(), "k1");

  // The same route without its required header: a 403 arrives as a normal response, so callers
  // have to look at the status themselves.
  auto denied = client_.Get(server_->URL("/a?x=1"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->Status, "403 Forbidden");

  auto teapot = client_.Get(server_->URL("/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->Status, "418 Short And Stout");
  auto gone = client_.Get(server_->URL("/gone"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status, "404 Not Found");
  EXPECT_EQ(gone->Body, "");
  auto unknown = client_.Get(server_->URL("/unknown"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->StatusCode, 404);
  EXPECT_EQ(unknown->Body, "not found\n");
}

// /r0 to /r10 each redirect to the next number and /r11 answers. From /r1 that is 10 redirects,
// which is allowed; from /r0 it is 11, which fails.
TEST_F(HttpClientTest, FollowsUpToTenRedirects) {
  object routes;
  for (int i = 0; i < 11; ++i)
    routes["/r" + std::to_string(i)] = object{{"redirect", "/r" + std::to_string(i + 1)}};
  routes["/r11"] = object{{"body", "end"}};
  server_->SetRoutes(routes);
  auto ten = client_.Get(server_->URL("/r1"));
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->Body, "end");
  // On success the URL is where the chain ended, while the error below names the URL that was
  // asked for.
  EXPECT_EQ(ten->URL, server_->URL("/r11"));
  auto eleven = client_.Get(server_->URL("/r0"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Text().find(server_->URL("/r0")), std::string::npos);
}

// The limit on protocols holds for the first URL and for redirect targets alike; otherwise a
// server could point the client at a local file.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  TempDir dir;
  // The file really exists, so a failure to read it can't be put down to a wrong path.
  WriteFile(dir.Path() / "secret", "local file");
  std::string fileURL = "file://" + (dir.Path() / "secret").string();
  server_->SetRoutes({{"/to-file", object{{"redirect", fileURL}}},
                      {"/to-ftp", object{{"redirect", "ftp://127.0.0.1/x"}}},
                      {"/to-gopher", object{{"redirect", "gopher://127.0.0.1/x"}}}});
  for (std::string url :
       {server_->URL("/to-file"), server_->URL("/to-ftp"), server_->URL("/to-gopher"), fileURL,
        std::string("ftp://127.0.0.1/x"), std::string("dict://127.0.0.1/x")}) {
    Collect sink;
    auto r = client_.Stream(url, {}, sink);
    ASSERT_FALSE(r) << url;
    // Refused by protocol, not merely unreachable.
    EXPECT_NE(r.error().Text().find("not supported or disabled"), std::string::npos)
        << r.error().Text();
    EXPECT_EQ(sink.body, "") << url;
  }
  EXPECT_FALSE(client_.Get(""));
  auto schemeless = client_.Get("127.0.0.1/x");
  // An address without a scheme is turned away with a message of its own, not by the protocol
  // check above.
  ASSERT_FALSE(schemeless);
  EXPECT_NE(schemeless.error().Text().find("unsupported protocol scheme"), std::string::npos);
}

// 5 << 20 is 5,242,880 bytes and must arrive in more than one piece, with the head announced just
// once. An empty body still announces its head, so a sink can rely on Accept to learn the status.
TEST_F(HttpClientTest, StreamsLargeBodiesInPieces) {
  server_->SetRoutes({{"/big", object{{"repeat", object{{"byte", "b"}, {"count", 5 << 20}}}}},
                      {"/empty", object{{"status", 200}}},
                      {"/missing", object{{"status", 404},
                                          {"repeat", object{{"byte", "n"}, {"count", 1 << 20}}}}}});
  Collect big;
  auto r = client_.Stream(server_->URL("/big"), {}, big);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(big.body, std::string(5 << 20, 'b'));
  EXPECT_EQ(big.heads, 1);
  EXPECT_GT(big.pieces, 1);

  Collect empty;
  ASSERT_TRUE(client_.Stream(server_->URL("/empty"), {}, empty));
  EXPECT_EQ(empty.heads, 1);
  EXPECT_EQ(empty.status, 200);

  // A refused head drops the body, and the answer is still returned.
  Collect refuse(false);
  auto missing = client_.Stream(server_->URL("/missing"), {}, refuse);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(refuse.body, "");
}

// An error from the sink comes back with its text unchanged. Get has no sink to stop it, so
// MaxBodyBytes bounds what it collects: 2 << 20 bytes are served against a limit of 1 << 20.
TEST_F(HttpClientTest, SinkErrorsAndBodyLimitsEndTheTransfer) {
  server_->SetRoutes({{"/big", object{{"repeat", object{{"byte", "b"}, {"count", 2 << 20}}}}}});
  struct Failing : http::BodySink {
    base::Result<void> Write(std::string_view) override { return base::Fail("disk full"); }
  } failing;
  auto r = client_.Stream(server_->URL("/big"), {}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");

  http::Client small(http::ClientOptions{.Timeout = 5s, .MaxBodyBytes = 1 << 20});
  auto limited = small.Get(server_->URL("/big"));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().Text().find("longer than"), std::string::npos);
}

// The limit of 300 ms runs out while the server is still delaying its answer, so it covers waiting
// and not just receiving.
TEST_F(HttpClientTest, OverallTimeLimitCoversSlowAnswers) {
  server_->SetRoutes({{"/slow", object{{"delay", 5}, {"body", "late"}}}});
  http::Client quick(300ms);
  auto r = quick.Get(server_->URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Get \"" + server_->URL("/slow") + "\": "), std::string::npos)
      << r.error().Text();
}

// A transfer waiting on a peer that sends nothing ends soon after its context is cancelled, by
// Get or by Stream, with nothing delivered; one whose context was cancelled before never starts.
TEST_F(HttpClientTest, CancelledContextStopsTheTransfer) {
  GateServer stalled("never sent");
  // The timeout is far longer than the 30 s wait below, so only the cancellation can end the
  // transfer in time.
  http::Client patient(600s);
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "Stream" : "Get");
    base::Context ctx = base::Context::WithCancel();
    Collect sink;
    // The call blocks until the transfer ends, so it needs a thread of its own while this one
    // cancels.
    auto transfer = std::async(std::launch::async, [&] {
      return streaming ? patient.Stream(stalled.URL("/x"), {}, sink, ctx)
                       : patient.Get(stalled.URL("/x"), {}, ctx);
    });
    // Cancelling must wait until the request has reached the server, or the test would cover the
    // case of a transfer that never starts. The server serves both rounds, so the second waits for
    // request number 2.
    ASSERT_TRUE(stalled.Arrived(streaming ? 2 : 1));
    ctx.Cancel();
    ASSERT_EQ(transfer.wait_for(30s), std::future_status::ready) << "the transfer went on";
    auto r = transfer.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), http::ErrTransferStopped)) << r.error().Text();
    // The text says `Get` for Stream too, as it names the HTTP method and not the function called.
    EXPECT_EQ(r.error().Text(), "Get \"" + stalled.URL("/x") + "\": transfer stopped");
    EXPECT_EQ(sink.heads, 0);
  }

  base::Context gone = base::Context::WithCancel();
  gone.Cancel();
  server_->SetRoutes({{"/a", object{{"body", "x"}}}});
  auto early = client_.Get(server_->URL("/a"), {}, gone);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), http::ErrTransferStopped));
  EXPECT_TRUE(server_->Requests().empty());
}

// A line break in a value would start another header line, and a colon would end the name early.
// Both are refused before anything is sent.
TEST_F(HttpClientTest, RefusesHeadersThatCouldSplitTheRequest) {
  server_->SetRoutes({{"/a", object{{"body", "x"}}}});
  EXPECT_FALSE(client_.Get(server_->URL("/a"), {{"x-api-key", "k\r\nX-Evil: 1"}}));
  EXPECT_FALSE(client_.Get(server_->URL("/a"), {{"Bad:Name", "v"}}));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClient) {
  server_->SetRoutes({{"/c", object{{"body", "concurrent"}}}});
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it. Each makes 5 requests, so 40 must succeed, and the
  // total is read only after all threads have joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto r = client_.Get(server_->URL("/c"));
        if (r && r->Body == "concurrent") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

// The filter judges the address actually connected to, so it also covers host names and each
// redirect.
TEST_F(HttpClientTest, DestinationFilterChecksEveryConnection) {
  FakeServer other("127.0.0.2");
  other.SetRoutes({{"/inner", object{{"body", "inner"}}}});
  server_->SetRoutes({{"/a", object{{"body", "a"}}},
                      {"/away", object{{"redirect", other.URL("/inner")}}},
                      {"/home", object{{"redirect", "/a"}}}});
  // Builds a client that may reach only the networks listed in `allow`, besides public addresses.
  auto filtered = [](std::string_view allow) {
    return http::Client(http::ClientOptions{
        .Timeout = 5s,
        .Destinations = std::make_shared<http::AddressFilter>(*http::ParseNetworks(allow))});
  };

  auto none = filtered("");
  for (std::string url : {server_->URL("/a"), other.URL("/inner"),
                          "http://localhost:" + std::to_string(server_->Port()) + "/a"}) {
    auto r = none.Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), http::ErrAddressNotAllowed)) << r.error().Text();
    // A name's every address is refused (localhost: 127.0.0.1 and ::1); the text names the last.
    EXPECT_TRUE(r.error().Text().starts_with("Get \"" + url + "\": connection to "))
        << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(" refused: not a public address")) << r.error().Text();
  }
  EXPECT_TRUE(server_->Requests().empty());

  auto one = filtered("127.0.0.1/32");
  auto direct = one.Get(server_->URL("/home"));
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->Body, "a");
  // The redirect opens a connection to an address outside the allowed network.
  auto away = one.Get(server_->URL("/away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Text(), "Get \"" + server_->URL("/away") +
                                     "\": connection to 127.0.0.2 refused: not a public address");
  EXPECT_TRUE(other.Requests().empty());

  auto both = filtered("127.0.0.0/8");
  auto reached = both.Get(server_->URL("/away"));
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(reached->Body, "inner");
}

}  // namespace
