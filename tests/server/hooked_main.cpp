// The server with two routes that only tests have: a request that takes as long as asked, and
// one that reads its whole body. Each says on standard error when it has begun, so a test knows
// the request is in progress.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/request_log.h"
#include "lib/http/response.h"
#include "server/startup.h"

namespace net = boost::asio;

int main() {
  server::AppOptions options;
  options.ExtraRoutes = [](http::Router& r, base::Pools) {
    r.Get("/test/sleep", [](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      http::LineWriter(2, false).WriteLine("test hook: sleeping\n");
      net::steady_timer t(co_await net::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(std::stoi(req.Query("ms").value_or("0"))));
      co_await t.async_wait(net::use_awaitable);
      w.Write("slept");
    });
    r.Post("/test/upload", [](http::ResponseWriter& w, http::Request& req) -> net::awaitable<void> {
      http::LineWriter(2, false).WriteLine("test hook: reading body\n");
      std::vector<char> buf(4096);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await req.ReadSome(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      w.Write(std::to_string(total));
    });
  };
  server::Main(options);
}
