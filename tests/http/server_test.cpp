/*
 * Runs http::Server on real sockets and checks it from the client's side, byte by byte where the
 * protocol matters. Fixture supplies the routes and keeps what their handlers observe; TestServer
 * serves them, and RawClient sends exact bytes and reads the answers. Handlers run on server
 * threads, so their findings reach the test through atomics, Fixture::Mutex or a promise. Gate
 * holds a handler in place until the test has set up the moment it wants. Server and Limits repeat
 * their tests in both connection modes, and the last tests check the rate meter and descriptor
 * limits without a connection.
 */
#include "lib/http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <mutex>
#include <string>

#include "http/support.h"
#include "lib/http/router.h"

namespace {

using namespace std::chrono_literals;
using httptest::Get;
using httptest::RawClient;
using httptest::Response;
using httptest::TestServer;
namespace net = boost::asio;

net::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

// Lets a test hold handlers until it releases them.
struct Gate {
  std::atomic<bool> Open{false};
  std::atomic<int> Waiting{0};
  // Counts itself before it starts polling and never counts back, so Waiting is the number of
  // handlers that have arrived. Polling through a timer instead of blocking leaves the server
  // thread free, so that /release can run and open the gate.
  net::awaitable<void> Pass() {
    ++Waiting;
    while (!Open) co_await sleepFor(2ms);
  }
  // Gives up after about 10 s (5000 turns of 2 ms) without reporting it, so the caller has to
  // check the outcome by other means.
  void WaitForWaiters(int n) {
    for (int i = 0; i < 5000 && Waiting < n; ++i) std::this_thread::sleep_for(2ms);
  }
};

// The handlers from Routes capture this, so a Fixture must outlive each server that runs them.
// That is why it is declared before the server wherever both appear.
struct Fixture {
  Gate Hold;
  // Guards LastBodyError and Captured, which handlers write on server threads.
  std::mutex Mutex;
  std::string LastBodyError;
  // Can be fulfilled once, so a test may let /ctx run only once per Fixture; a second set_value
  // would throw.
  std::promise<bool> ClientGone;
  std::optional<base::Context> Captured;
  std::atomic<int> Requests{0};
  // How long /pause waits between its first read and the rest.
  std::chrono::milliseconds Pause{0};

  void NoteBodyError(const base::Error& e) {
    std::lock_guard lock(Mutex);
    LastBodyError = e.Text();
  }

  http::Handler Routes() {
    http::Router r;
    r.Use([this](http::Handler next) -> http::Handler {
      return [this, next](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
        // Counted before the handler is entered. Tests wait on this to know that a request has
        // arrived, and use it to prove that unfinished ones never did.
        ++Requests;
        co_await next(w, req);
      };
    });
    r.Get("/hello", [](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      w.Write("hello");
      co_return;
    });
    r.Get("/typed", [](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      w.Header().set("Content-Type", "application/json");
      w.Header().set("Content-Length", "1000");
      w.Write("{}");
      co_return;
    });
    r.Get("/empty", [](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      w.WriteHeader(204);
      co_return;
    });
    // Registered for HEAD itself because a GET route does not answer HEAD. The three bytes written
    // give the Content-Length without being sent.
    r.Handle(http::Method::Head, "/head",
             [](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
               w.Write("abc");
               co_return;
             });
    r.Post("/echo", [this](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      std::string body;
      std::vector<char> buf(1000);
      bool failed = false;
      for (;;) {
        // ReadSome has three outcomes: an error, a count of bytes put into the buffer, or 0 at the
        // end of the body. With a 1000-byte buffer a 2500-byte body takes at least three reads
        // with data.
        auto n = co_await req.ReadSome(buf);
        if (!n) {
          NoteBodyError(n.error());
          failed = true;
          break;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
      if (failed)
        http::WriteError(w, "bad body", 400);
      else
        w.Write(body);
    });
    r.Post("/pause", [this](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      std::string body;
      std::vector<char> buf(10);
      for (bool first = true;; first = false) {
        auto n = co_await req.ReadSome(buf);
        if (!n) {
          NoteBodyError(n.error());
          http::WriteError(w, "bad body", 400);
          co_return;
        }
        if (*n == 0) break;
        body.append(buf.data(), *n);
        if (first) co_await sleepFor(Pause);
        buf.resize(1000);
      }
      w.Write(body);
    });
    r.Post("/count", [](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      std::vector<char> buf(64 * 1024);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await req.ReadSome(buf);
        // A failed read ends the count just like the end of the body, so a failure shows as a
        // total that is too small.
        if (!n || *n == 0) break;
        total += *n;
      }
      w.Write(std::to_string(total));
    });
    r.Post("/json", [](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      auto v = co_await req.ReadJson();
      if (!v) {
        http::WriteError(w, "Invalid request body", 400);
        co_return;
      }
      w.Write(boost::json::serialize(*v));
    });
    // Never touches the body, which leaves the server to deal with it: skip it, or close the
    // connection.
    r.Post("/nobody", [](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      w.Write("ignored");
      co_return;
    });
    r.Get("/wait", [this](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      co_await Hold.Pass();
      w.Write("released");
    });
    r.Get("/release", [this](http::ResponseWriter& w, http::Request&) -> net::awaitable<void> {
      Hold.Open = true;
      w.Write("ok");
      co_return;
    });
    r.Get("/ctx", [this](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      const base::Context& ctx = req.Ctx();
      // Polls for about 10 s at most, so the handler ends even when no cancellation comes; the
      // promise then receives false.
      for (int i = 0; i < 5000 && !ctx.Cancelled(); ++i) co_await sleepFor(2ms);
      ClientGone.set_value(ctx.Cancelled());
      w.Write("done");
    });
    r.Get("/ctx-held", [this](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      const base::Context& ctx = req.Ctx();
      {
        std::lock_guard lock(Mutex);
        // Stored before the handler reaches the gate, so once WaitForWaiters(1) has seen it,
        // Captured is set.
        Captured = ctx;
      }
      co_await Hold.Pass();
      w.Write(ctx.Cancelled() ? "cancelled" : "live");
    });
    r.Get("/throw", [](http::ResponseWriter&, http::Request&) -> net::awaitable<void> {
      throw std::runtime_error("escaped");
      // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
      // co_await and not out of the call.
      co_return;
    });
    return r.Build();
  }
};

// Every behaviour holds both with a strand per connection on one shared context and with
// connections spread over contexts of one thread each.
class Server : public ::testing::TestWithParam<int> {
 protected:
  Fixture f;
  // f is declared first and thus destroyed last, after the server whose handlers point to it.
  TestServer server{f.Routes(), 4, GetParam()};
  unsigned short port() { return server.Port(); }
};

// The parameter goes to TestServer: 0 gives the runs named Strands, 3 those named OwnContexts.
INSTANTIATE_TEST_SUITE_P(Modes, Server, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "OwnContexts" : "Strands"; });

TEST_P(Server, KeepAliveServesRequestsInTurn) {
  RawClient c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/hello")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "hello");
    EXPECT_TRUE(r->KeepAlive);
  }
}

TEST_P(Server, AnswersPipelinedRequestsInOrder) {
  RawClient c(port());
  // Five requests in one send, with different body framings. The body of /nobody is never read by
  // its handler: if the server did not skip it, abc would be taken for the start of the next
  // request line. The chunks sec and ond join to second.
  ASSERT_TRUE(c.Send(Get("/hello") +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nfirst" +
                     "POST /nobody HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n" +
                     Get("/hello?last")));
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    bodies.push_back(r->Body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "first", "ignored", "second", "hello"}));
}

TEST_P(Server, SpeaksHTTP10) {
  {
    RawClient c(port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Version, 10u);
    EXPECT_EQ(r->Body, "hello");
    EXPECT_TRUE(c.WaitClosed());
  }
  RawClient c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(Server, ClosesWhenTheClientAsks) {
  RawClient c(port());
  ASSERT_TRUE(c.Send(Get("/hello", "Connection: close\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(Server, SetsLengthDateAndSniffedType) {
  auto r = httptest::Fetch(port(), Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  EXPECT_FALSE(r->Header("Date").empty());
  // The handler's own type stays; its length is replaced by the real one.
  r = httptest::Fetch(port(), Get("/typed"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_EQ(r->Count("Content-Length"), 1u);
  r = httptest::Fetch(port(), Get("/empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 204);
  EXPECT_EQ(r->Count("Content-Length"), 0u);
  EXPECT_EQ(r->Count("Content-Type"), 0u);
  RawClient c(port());
  ASSERT_TRUE(c.Send("HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells the reader to expect no body; going by Content-Length: 3 it would wait for
  // bytes that never come.
  r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), "3");
  // Nothing but the header came: the next answer parses cleanly.
  ASSERT_TRUE(c.Send(Get("/hello")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
}

TEST_P(Server, AnswersContinueWhenTheHandlerReads) {
  RawClient c(port());
  // The body is held back until the interim answer is in, so the server has to send 100 before it
  // has seen any of the four bytes.
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "body");
  EXPECT_TRUE(r->KeepAlive);
}

TEST_P(Server, NoContinueWhenTheHandlerDoesNotRead) {
  RawClient c(port());
  ASSERT_TRUE(c.Send(
      "POST /nobody HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The first answer is already the final one. The four promised bytes never came and may or may
  // not follow, so the connection cannot be used for another request and closes.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "ignored");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_P(Server, UnreadBodiesAreSkippedOrEndTheConnection) {
  RawClient c(port());
  // A small unread body is skipped and the connection goes on; the 4 MiB one further down is too
  // much to skip, so there the server answers and closes.
  ASSERT_TRUE(c.Send("POST /nobody HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                     std::string(1000, 'z') + Get("/hello")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "ignored");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");

  RawClient big(port());
  std::size_t size = 4 << 20;
  ASSERT_TRUE(big.Send(
      "POST /nobody HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  // Sent from a thread of its own, because the server stops taking the body in and a send here
  // could block before the answer is read.
  std::thread sender([&] { big.Send(std::string(size, 'z')); });
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "ignored");
  EXPECT_TRUE(big.WaitClosed());
  // Comes before join, so that a sender still blocked in Send is not left to keep join waiting.
  big.Abort();
  sender.join();
}

TEST_P(Server, StreamsLargeBodies) {
  RawClient c(port());
  std::string chunk(100000, 'q');
  std::string req = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  for (int i = 0; i < 50; ++i) {
    char size[16];
    // Chunk sizes are hexadecimal: 100000 goes out as 186a0. Fifty such chunks make the 5000000
    // bytes expected below.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    ASSERT_TRUE(c.Send(std::string(size) + chunk + "\r\n"));
  }
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "5000000");
}

TEST_P(Server, ChunkExtensionsAndTrailersWithinTheLimitAreRead) {
  RawClient c(port());
  // Mixed case in Chunked, a quoted extension, and an extension and a trailer of 30,000 bytes each
  // must all leave just the data, abc and de. The request behind them shows that the trailer was
  // consumed to its end.
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
             "3;name=value;quoted=\"a b\"\r\nabc\r\n" +
             std::string("2;") + std::string(30000, 'x') +
             "\r\nde\r\n0\r\nX-Trailer: " + std::string(30000, 't') + "\r\n\r\n" + Get("/hello")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "abcde");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
}

TEST_P(Server, ReadsTheFirstJsonValue) {
  RawClient c(port());
  // The chunk borders fall inside the JSON value: {"a" then :[1,2] then the closing brace with a
  // second value behind it. The rest of the body has to be skipped for the next request on this
  // connection to work.
  ASSERT_TRUE(
      c.Send("POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\n{\"a\"\r\n6\r\n:[1,2]\r\n9\r\n} {\"b\":2}\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "{\"a\":[1,2]}");
  ASSERT_TRUE(c.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "Invalid request body\n");
}

TEST_P(Server, OversizedHeaderGets431) {
  // Over 1 MiB in fields that are each small enough.
  std::string many;
  // 18 fields of 60,000 bytes make 1,080,000, above the 1,048,576 of 1 MiB; the 15 used further
  // down make 900,000 and pass.
  for (int i = 0; i < 18; ++i)
    many += "X-Many-" + std::to_string(i) + ": " + std::string(60000, 'h') + "\r\n";
  RawClient c(port());
  ASSERT_TRUE(c.Send(Get("/hello", many)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 431);
  EXPECT_TRUE(c.WaitClosed());
  // A large header within the limit is served.
  std::string fields;
  for (int i = 0; i < 15; ++i)
    fields += "X-Big-" + std::to_string(i) + ": " + std::string(60000, 'h') + "\r\n";
  auto ok = httptest::Fetch(port(), Get("/hello", fields));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  // One field is kept in at most 64 KiB.
  auto one = httptest::Fetch(port(), Get("/hello", "X-One: " + std::string(70000, 'h') + "\r\n"));
  // 70,000 bytes break the limit of 65,536 for one field, although the header as a whole is far
  // below 1 MiB.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Status, 431);
}

struct BadCase {
  std::string Name;
  std::string Bytes;
  int Status;  // 0: the connection ends without an answer
};

class BadInput : public ::testing::TestWithParam<BadCase> {
 protected:
  Fixture f;
  TestServer server{f.Routes()};
  unsigned short port() { return server.Port(); }
};

TEST_P(BadInput, AnsweredOrClosedAndTheServerGoesOn) {
  const BadCase& bc = GetParam();
  {
    RawClient c(port());
    c.Send(bc.Bytes);
    // With nothing more to come, a request cut off just ends the connection.
    if (bc.Status == 0) c.ShutdownWrite();
    if (bc.Status != 0) {
      auto r = c.Read();
      ASSERT_TRUE(r) << bc.Name;
      EXPECT_EQ(r->Status, bc.Status) << bc.Name;
    }
    EXPECT_TRUE(c.WaitClosed()) << bc.Name;
    // Nothing that followed (a request hidden in a body, say) was answered.
    if (bc.Status != 0) {
      // The read above took the one answer, so anything left over would be a second one.
      EXPECT_EQ(c.Pending(), "") << bc.Name;
    }
  }
  auto r = httptest::Fetch(port(), Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

// The status tells the kinds of refusal apart. 400 stands for input that is malformed or whose
// length is unclear, as with "chunked, gzip"; 501 for a body whose end is clear but whose coding
// is not supported, as with "gzip, chunked". 505 and 417 answer an unsupported version and
// expectation, and 0 marks requests that were merely cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    ::testing::Values(
        BadCase{"request line", "GARBAGE\r\n\r\n", 400},
        BadCase{"method characters", "GE(T /hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        BadCase{"version", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        BadCase{"body cut off", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc",
                0},
        BadCase{"header line", "GET /hello HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
        BadCase{"missing host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        BadCase{"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadCase{"target escape", "GET /hel%zzlo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        BadCase{"content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
                400},
        BadCase{"expectation", "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
        BadCase{"bad chunk size",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        BadCase{"chunk without its line end",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabcX\r\n0\r\n\r\n",
                400},
        BadCase{"header cut off", "GET /hello HTTP/1.1\r\nHost:", 0},
        // A body's length must be read one way only; each of these could be read another way by
        // a proxy in front, with the rest taken for a request of its own.
        BadCase{"coding other than chunked",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/hello"),
                400},
        BadCase{"chunked not the last coding",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                "0\r\n\r\n" +
                    Get("/hello"),
                400},
        BadCase{"chunked twice",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                "0\r\n\r\n",
                400},
        BadCase{"empty coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,\r\n\r\n",
                400},
        BadCase{"coding, then length",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
                "Content-Length: 5\r\n\r\nhello",
                400},
        BadCase{"chunked, then length",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                "Content-Length: 5\r\n\r\n0\r\n\r\n",
                400},
        BadCase{"length, then chunked",
                "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                400},
        BadCase{
            "coding in HTTP/1.0",
            "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Get("/hello"),
            400},
        BadCase{"blank before the colon",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n"
                "0\r\n\r\n",
                400},
        BadCase{"a coding under chunked",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                "0\r\n\r\n",
                501},
        BadCase{"a coding under chunked, in two fields",
                "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                501}));

TEST_P(Server, ClientStoppingMidBodyFailsTheReadAndFreesTheConnection) {
  {
    RawClient c(port());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten.."));
    // Closes only the sending side: the server sees the body end after 10 of 100 bytes, and the
    // client can still read the answer.
    c.ShutdownWrite();
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 400);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    std::lock_guard lock(f.Mutex);
    EXPECT_EQ(f.LastBodyError, "unexpected EOF");
  }
  {
    RawClient gone(port());
    ASSERT_TRUE(gone.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
    gone.Abort();
  }
  // No connection is left behind: shutdown finds nothing to wait for.
  for (int i = 0; i < 1000 && f.Requests < 2; ++i) std::this_thread::sleep_for(2ms);
  // The wait above makes sure the second request reached a handler, so that shutdown has to deal
  // with its remains; a connection left hanging would use up the 5 s and give an error.
  EXPECT_TRUE(server.Shutdown(5s).has_value());
}

TEST_P(Server, ClientGoingAwayCancelsTheContext) {
  auto gone = f.ClientGone.get_future();
  {
    RawClient c(port());
    ASSERT_TRUE(c.Send(Get("/ctx")));
    // Waits until the request has been counted, so that the client leaves while it is being
    // served. The block's end then destroys the client and closes the socket.
    for (int i = 0; i < 1000 && f.Requests < 1; ++i) std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gone.get());
}

TEST_P(Server, ClientGoneBeforeTheHandlerRunsCancelsTheContext) {
  // The request and the end of the connection arrive together: no event is left for the watch.
  auto gone = f.ClientGone.get_future();
  {
    RawClient c(port());
    ASSERT_TRUE(c.Send(Get("/ctx")));
  }
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gone.get());
}

TEST_P(Server, ContextStaysWhileTheClientWaitsAndEndsWithTheRequest) {
  RawClient c(port());
  // The next request arriving early does not count as the client going away.
  ASSERT_TRUE(c.Send(Get("/ctx-held") + Get("/hello")));
  f.Hold.WaitForWaiters(1);
  f.Hold.Open = true;
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "live");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
  // The answer to /hello came second on this connection, so the request before it has ended and
  // the copied context must show that.
  std::lock_guard lock(f.Mutex);
  ASSERT_TRUE(f.Captured);
  EXPECT_TRUE(f.Captured->Cancelled());
}

TEST_P(Server, OneWaitingHandlerBlocksNoOther) {
  RawClient waiting(port());
  ASSERT_TRUE(waiting.Send(Get("/wait")));
  f.Hold.WaitForWaiters(1);
  // If the server served one request at a time, /release would never run.
  auto released = httptest::Fetch(port(), Get("/release"));
  ASSERT_TRUE(released);
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "released");
}

TEST_P(Server, AnEscapedExceptionEndsOnlyItsConnection) {
  RawClient c(port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // Nothing was written before the throw, so a status can still be sent; the text of the exception
  // stays out of the answer.
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body, "");
  EXPECT_TRUE(c.WaitClosed());
  r = httptest::Fetch(port(), Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

TEST_P(Server, ShutdownClosesIdleAndFinishesRunningRequests) {
  RawClient idle(port());
  ASSERT_TRUE(idle.Send(Get("/hello")));
  ASSERT_TRUE(idle.Read());
  RawClient fresh(port());  // connected, nothing sent
  RawClient busy(port());
  ASSERT_TRUE(busy.Send(Get("/wait")));
  f.Hold.WaitForWaiters(1);

  // Shutdown blocks until the running request is done, so it runs on another thread while this one
  // watches the connections and opens the gate.
  auto done = std::async(std::launch::async, [&] { return server.Shutdown(10s); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(fresh.WaitClosed());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  f.Hold.Open = true;
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "released");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(done.get().has_value());
  // Serve ends with an error even after an orderly shutdown; ErrServerClosed is how a caller tells
  // that from a failure.
  auto served = server.ServeResult();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(base::Is(served.error(), http::ErrServerClosed));
  EXPECT_THROW(RawClient late(port()), std::runtime_error);
}

TEST_P(Server, ShutdownReportsTheDeadline) {
  RawClient busy(port());
  ASSERT_TRUE(busy.Send(Get("/wait")));
  f.Hold.WaitForWaiters(1);
  auto r = server.Shutdown(100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), http::ErrShutdownDeadline));
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  // The request was cut off: what its handler writes once let go never reaches the client.
  f.Hold.Open = true;
  auto answer = busy.Read();
  EXPECT_FALSE(answer) << answer->Status;
}

TEST_P(Server, RequestsLeftAtTheDeadlineAreCancelledAndCutOff) {
  auto cancelled = f.ClientGone.get_future();
  RawClient busy(port());
  ASSERT_TRUE(busy.Send(Get("/ctx")));
  for (int i = 0; i < 1000 && f.Requests < 1; ++i) std::this_thread::sleep_for(2ms);
  // Here the handler watches its context instead of the gate: passing the deadline has to cancel
  // it, or /ctx would poll on and report false.
  EXPECT_FALSE(server.Shutdown(100ms).has_value());
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  auto answer = busy.Read();
  EXPECT_FALSE(answer) << answer->Status;
}

TEST(ServerListen, FailureNamesTheAddress) {
  Fixture f;
  TestServer first(f.Routes());
  boost::asio::io_context io;
  std::string address = "127.0.0.1:" + std::to_string(first.Port());
  http::Server second(io, address, f.Routes());
  auto r = second.Listen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "listen tcp " + address + ": bind: address already in use");

  http::Server bad(io, "nonsense", f.Routes());
  EXPECT_FALSE(bad.Listen().has_value());
}

TEST(ServerListen, EmptyHostListensOnAllAddresses) {
  Fixture f;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which Port returns once Listen has succeeded.
  http::Server s(io, ":0", f.Routes());
  ASSERT_TRUE(s.Listen().has_value());
  // Spawned before the thread starts, because run returns at once when the context has no work.
  auto served = net::co_spawn(io, s.Serve(), net::use_future);
  std::thread t([&] { io.run(); });
  auto r = httptest::Fetch(s.Port(), Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
  auto down = net::co_spawn(io, s.Shutdown(std::chrono::steady_clock::now() + 5s), net::use_future);
  EXPECT_TRUE(down.get().has_value());
  // With Serve and Shutdown both finished no work is left, so run returns and the thread can be
  // joined.
  served.wait();
  t.join();
}

// Servers with small limits, so that tests reach them at once or within a moment; in both
// connection modes.
class Limits : public ::testing::TestWithParam<int> {
 protected:
  Fixture f;
  std::unique_ptr<TestServer> server;
  unsigned short start(http::ServerLimits limits) {
    server = std::make_unique<TestServer>(f.Routes(), 4, GetParam(), limits);
    return server->Port();
  }
  std::string bodyError() {
    std::lock_guard lock(f.Mutex);
    return f.LastBodyError;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, Limits, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "OwnContexts" : "Strands"; });

// Sends `head`, then `filler` over and over from a thread of its own until the server stops taking
// it in; true when the server closed the connection before `cap` bytes went.
bool floodUntilClosed(RawClient& c, const std::string& head, const std::string& filler,
                      std::size_t cap) {
  if (!c.Send(head)) return false;
  std::string block;
  while (block.size() < 64 * 1024) block += filler;
  std::atomic<bool> refused{false};
  // Sending and watching for the close go on side by side; in one thread a blocked send could keep
  // the close from being noticed.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < cap; sent += block.size())
      if (!c.Send(block)) {
        refused = true;
        return;
      }
  });
  bool closed = c.WaitClosed();
  sender.join();
  // Both are needed: closed alone would also be true if the server had taken in all cap bytes and
  // closed afterwards. join comes first, so refused is final here.
  return closed && refused;
}

TEST_P(Limits, EndlessChunkFramingFailsTheBodyAndCloses) {
  http::ServerLimits limits;
  limits.MaxChunkFramingBytes = 4096;
  unsigned short port = start(limits);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Flood {
    std::string Name, Start, Filler;
  };
  // The two places where framing can grow without carrying data: behind a chunk's size before its
  // line ends, and in the trailer after the last chunk.
  for (const Flood& flood :
       {Flood{"chunk extension", "1;", "name=value;"},
        Flood{"trailer fields", "3\r\nabc\r\n0\r\n", "X-Trailer: value\r\n"}}) {
    // Without a bound the server would buffer all 256 MiB and never close.
    RawClient c(port);
    EXPECT_TRUE(floodUntilClosed(c, head + flood.Start, flood.Filler, 256u << 20)) << flood.Name;
    if (auto r = c.Read(); r) {
      EXPECT_EQ(r->Status, 400) << flood.Name;  // when the reset did not overtake it
    }
    EXPECT_EQ(bodyError(), "http: chunk size line or trailer section over 4096 bytes")
        << flood.Name;
  }
  auto r = httptest::Fetch(port, Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

TEST_P(Limits, StalledConnectionsCloseAtTheHeaderDeadline) {
  http::ServerLimits limits;
  limits.HeaderTimeout = 1s;
  limits.IdleTimeout = 1s;
  unsigned short port = start(limits);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port));
    // Half send nothing, half a header that never ends.
    if (i % 2) {
      ASSERT_TRUE(stalled.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
    }
  }
  // A kept-alive connection that goes quiet, and one that starts its next request and stops.
  RawClient quiet(port), halfway(port);
  for (RawClient* c : {&quiet, &halfway}) {
    ASSERT_TRUE(c->Send(Get("/hello")));
    ASSERT_TRUE(c->Read());
  }
  ASSERT_TRUE(halfway.Send("GET /hel"));
  // Meanwhile a new connection is served as usual.
  auto r = httptest::Fetch(port, Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  for (auto& c : stalled) {
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->Pending(), "");  // closed without an answer
  }
  EXPECT_TRUE(quiet.WaitClosed());
  EXPECT_TRUE(halfway.WaitClosed());
  // Only quiet, halfway and the fetch above sent a complete request; the 20 stalled connections
  // and the second request of halfway never reached a handler.
  EXPECT_EQ(f.Requests, 3);
}

TEST_P(Limits, AtTheCapTheLongestWaitingForAHeaderMakeRoom) {
  http::ServerLimits limits;
  // Filled exactly by busy and the five waiting connections below, so the next one goes over it.
  limits.MaxConnections = 6;
  unsigned short port = start(limits);
  RawClient busy(port);
  ASSERT_TRUE(busy.Send(Get("/wait")));
  f.Hold.WaitForWaiters(1);
  // Five connections waiting for a header, oldest first: four new ones, sending nothing or part
  // of a header (they wait since they were accepted, in the order they connected), and a
  // kept-alive one between requests.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port));
    if (i % 2) {
      // Lacks the empty line that ends a header; number 3 gets it further down, to show that this
      // connection survived.
      ASSERT_TRUE(waiting.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    }
  }
  waiting.push_back(std::make_unique<RawClient>(port));
  ASSERT_TRUE(waiting.back()->Send(Get("/hello")));
  // Having its answer, this connection waits anew for a header from now on, which makes it the
  // youngest of the five.
  ASSERT_TRUE(waiting.back()->Read());
  // The cap is reached: a new connection is still answered, and the oldest waiting one closed.
  auto r = httptest::Fetch(port, Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  // The one accepted first has waited longest. busy is older still, but it is inside a handler and
  // not a candidate.
  EXPECT_TRUE(waiting[0]->WaitClosed());
  EXPECT_EQ(waiting[0]->Pending(), "");
  // The newer waiting ones are still there, and so is the busy one.
  ASSERT_TRUE(waiting[3]->Send("\r\n"));
  r = waiting[3]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
  ASSERT_TRUE(waiting[4]->Send(Get("/hello")));
  r = waiting[4]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "hello");
  f.Hold.Open = true;
  r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "released");
}

TEST_P(Limits, AtTheCapWithEveryConnectionBusyTheNewcomerIsClosed) {
  http::ServerLimits limits;
  limits.MaxConnections = 2;
  unsigned short port = start(limits);
  RawClient first(port), second(port);
  ASSERT_TRUE(first.Send(Get("/wait")));
  ASSERT_TRUE(second.Send(Get("/wait")));
  // Both connections are inside a handler now, so none is waiting for a header and could be closed
  // in favour of the newcomer.
  f.Hold.WaitForWaiters(2);
  RawClient turnedAway(port);
  turnedAway.Send(Get("/hello"));
  EXPECT_TRUE(turnedAway.WaitClosed());
  EXPECT_EQ(turnedAway.Pending(), "");
  f.Hold.Open = true;
  for (RawClient* c : {&first, &second}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "released");
  }
  // With room again, connections are served.
  auto r = httptest::Fetch(port, Get("/hello"));
  // first and second are still open, but their requests are done; they wait for a header again, so
  // one of them can make room.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
}

TEST_P(Limits, ABodyBelowTheRateFloorIsCut) {
  http::ServerLimits limits;
  limits.MinBodyRate = 1000;
  limits.BodyRateWindow = 200ms;  // 200 bytes due in each window of waiting
  unsigned short port = start(limits);
  RawClient c(port);
  // 100 bytes arrive and then nothing more. The first window of 200 ms asks for 1000 × 0.2 = 200,
  // so the read fails there and /echo answers 400.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                     std::string(100, 'b')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(bodyError(), "http: request body arrived slower than 1000 bytes a second over 200ms");
}

TEST_P(Limits, ASlowButSteadyBodyCompletes) {
  http::ServerLimits limits;
  limits.MinBodyRate = 10;
  limits.BodyRateWindow = 300ms;  // 3 bytes due in each window; the client sends about 30
  unsigned short port = start(limits);
  RawClient c(port);
  // 80 bytes at one every 10 ms take about 800 ms, so the transfer spans at least two full
  // windows.
  const std::size_t size = 80;
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                     "\r\n\r\n"));
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_TRUE(c.Send(std::string(1, static_cast<char>('a' + i % 26))));
    std::this_thread::sleep_for(10ms);
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200) << bodyError();
  EXPECT_EQ(r->Body.size(), size);
}

TEST_P(Limits, TimeTheHandlerTakesBetweenReadsDoesNotCount) {
  http::ServerLimits limits;
  limits.MinBodyRate = 1000;
  limits.BodyRateWindow = 100ms;
  // Set before start, because handlers read Pause without a lock. Four windows of 100 ms at 1000
  // bytes a second would ask for 400 bytes, and the whole body has 20.
  f.Pause = 400ms;  // four windows, with far fewer bytes than they would ask for
  unsigned short port = start(limits);
  RawClient c(port);
  ASSERT_TRUE(c.Send("POST /pause HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n" +
                     std::string(20, 'p')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200) << bodyError();
  EXPECT_EQ(r->Body, std::string(20, 'p'));
}

TEST(BodyRateMeter, JudgesEachFullWindowOfWaiting) {
  http::ServerLimits limits;
  limits.MinBodyRate = 1000;
  limits.BodyRateWindow = 1s;  // 1000 bytes a window
  struct Step {
    std::chrono::milliseconds Waited;
    std::size_t Bytes;
    bool Fine;
  };
  struct Case {
    std::string Name;
    std::vector<Step> Steps;
  };
  // A window is judged once the waits add up to it, and the next starts from zero. In the burst
  // case 100 + 900 ms fill the first with 5000 bytes, but the surplus is not carried over, so 999
  // in the second fail. After 999 ms with nothing the verdict is still open, and 1 ms more decides
  // it. A wait of 5 s asks for 5 × 1000 bytes, so 4000 fail and 5000 pass.
  for (const Case& c : std::vector<Case>{
           {"steady above the floor", {{500ms, 600, true}, {500ms, 600, true}, {1s, 1000, true}}},
           {"a burst carries its window only",
            {{100ms, 5000, true}, {900ms, 0, true}, {1s, 999, false}}},
           {"nothing in a whole window", {{999ms, 0, true}, {1ms, 0, false}}},
           {"a short body is never judged", {{900ms, 10, true}}},
           {"one long wait, judged over all of it", {{5s, 4000, false}}},
           {"one long wait, enough over all of it", {{5s, 5000, true}}},
       }) {
    http::BodyRateMeter meter(limits);
    for (std::size_t i = 0; i < c.Steps.size(); ++i)
      EXPECT_EQ(meter.Add(c.Steps[i].Waited, c.Steps[i].Bytes), c.Steps[i].Fine)
          << c.Name << ", step " << i;
  }
  http::BodyRateMeter meter(limits);
  EXPECT_EQ(meter.Left(), 1s);
  meter.Add(300ms, 10);
  EXPECT_EQ(meter.Left(), 700ms);
  limits.MinBodyRate = 0;
  EXPECT_FALSE(http::BodyRateMeter(limits).Enabled());
}

TEST(ServerDescriptors, RaisingTakesTheHardLimitAndTheCapStaysBelowIt) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowers the soft limit first, so that raising it has something to do; with a hard limit of 256
  // or less this step is left out.
  if (before.rlim_max > 256) {
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  EXPECT_EQ(http::RaiseDescriptorLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);

  struct Case {
    std::uint64_t Limit;
    std::size_t Cap;
  };
  // The caps are the limit less a quarter, rounded down: 1024 - 256 = 768 and 2 - 0 = 2. They stop
  // at 16384, where 65536 would give 49152, and do not fall below 1, as the limit 0 shows.
  for (const Case& c : {Case{1024, 768}, Case{20000, 15000}, Case{65536, 16384},
                        Case{RLIM_INFINITY, 16384}, Case{2, 2}, Case{0, 1}})
    EXPECT_EQ(http::DefaultMaxConnections(c.Limit), c.Cap) << c.Limit;
}

}  // namespace
