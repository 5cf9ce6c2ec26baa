#include "core/server_poller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <tuple>
#include <variant>

#include "lib/base/offload.h"
#include "lib/json/decode.h"
#include "lib/log/log.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Components nest, and decoding, rendering and destroying them recurses; this bounds the stack a
// document can make them use, far beyond any real description.
constexpr std::size_t maxStatusDepth = 512;

base::Result<models::ServerStatus> statusFrom(std::string statusJSON, std::int64_t pingMillis) {
  auto doc = decodePingResponse(statusJSON);
  if (!doc) return base::Fail(doc.error());
  return models::ServerStatus{
      .StatusJSON = std::move(statusJSON),
      .Motd = mcping::RenderMotd(doc->Description),
      .PlayerCount = doc->Players.Online,
      .MaxPlayers = doc->Players.Max,
      .VersionName = std::move(doc->Version.Name),
      .Ping = pingMillis,
  };
}

}  // namespace

base::Result<pingResponse> decodePingResponse(std::string_view statusJSON) {
  boost::json::parse_options options;
  options.max_depth = maxStatusDepth;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(statusJSON, ec, {}, options);
  if (ec) return base::Fail(ec.message());
  return json::Decode<pingResponse>(doc);
}

Clock::time_point nextTick(Clock::time_point start, Clock::duration interval,
                           Clock::time_point now) {
  if (now < start) return start + interval;
  return start + ((now - start) / interval + 1) * interval;
}

awaitable<void> ServerPoller::Start(base::TaskGroup& tasks) const {
  // Per-server tasks run on the executor Start was called on (the I/O context); only the loop
  // itself runs on a strand, because cancellation reaches its timer from another thread.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto task = loop(tasks, ex);
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

awaitable<void> ServerPoller::loop(base::TaskGroup& tasks, asio::any_io_executor ex) const {
  logging::Info("Starting server poller...");
  const base::Context& ctx = tasks.Ctx();
  auto strand = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto stopWaiting =
      ctx.OnCancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });

  // Held across the interval, from one tick to the next, so that no other instance polls in it.
  std::optional<database::PollLock::Lease> lease;
  const auto start = Clock::now();
  auto next = start + Interval;
  bool first = co_await holdLock(ctx, lease);
  if (first) co_await pollAllServers(tasks, ex);
  // Checking and starting the wait happen in one step on the strand, so a cancellation posted in
  // between is impossible: it either is seen here or cancels the wait.
  while (!ctx.Cancelled()) {
    timer->expires_at(next);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx.Cancelled()) break;
    next = nextTick(start, Interval, Clock::now());
    bool mine = co_await holdLock(ctx, lease);
    if (mine && !ctx.Cancelled()) co_await pollAllServers(tasks, ex);
  }
  if (lease) co_await lease->Release();
  logging::Info("Stopping server poller...");
}

awaitable<bool> ServerPoller::holdLock(const base::Context& ctx,
                                       std::optional<database::PollLock::Lease>& lease) const {
  if (!Lock) co_return true;
  if (lease) {
    bool held = co_await lease->Held(ctx);
    if (held) co_return true;
    // Its connection is gone, and the lock with it: another instance may have it by now.
    co_await lease->Release();
    lease.reset();
  }
  auto taken = co_await Lock->TryTake(ctx);
  if (!taken) co_return true;  // the listing reports a database that does not answer
  if (!*taken) co_return false;
  lease.emplace(std::move(**taken));
  co_return true;
}

awaitable<void> ServerPoller::pollAllServers(base::TaskGroup& tasks,
                                             const asio::any_io_executor& ex) const {
  const base::Context& ctx = tasks.Ctx();
  auto servers = co_await Repo.GetAllEnabledServers(ctx);
  if (!servers) {
    logging::Error("Poller: failed to get servers", {{"error", servers.error()}});
    co_return;
  }
  // Not awaited and not limited: a silent server costs its own task until the ping's time limit
  // and never delays the others or the next cycle.
  for (auto& server : *servers)
    tasks.Spawn(asio::make_strand(ex), pollServer(ctx, std::move(server)));
}

awaitable<void> ServerPoller::pollServer(base::Context ctx, models::GameServer server) const {
  // The ping runs to its own time limits, not to the poller's context; only the end of the
  // group cuts it short. The task runs on a strand, where the cancellation reaches the timer.
  auto strand = co_await asio::this_coro::executor;
  auto cancelled = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
  auto stopPinging = ctx.OnCancel(
      [cancelled, strand] { asio::post(strand, [cancelled] { cancelled->cancel(); }); });
  // Index 1: cut short.
  std::variant<base::Result<mcping::PingResult>, std::tuple<boost::system::error_code>> outcome{
      std::in_place_index<1>};
  try {
    auto ping = Ping.Ping(server.Address);
    auto stop = cancelled->async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = std::move(ping) || std::move(stop);
    outcome = co_await std::move(first);
  } catch (const std::exception&) {
    // A ping cut short may end in an exception of its own.
  }
  if (ctx.Cancelled() || outcome.index() != 0) co_return;
  auto& pinged = std::get<0>(outcome);
  if (!pinged) {
    logging::Warn(
        "Poller: failed to ping server",
        {{"server", server.Name}, {"address", server.Address}, {"error", pinged.error()}});
    co_return;
  }
  auto decode = [&pinged] {
    return statusFrom(std::move(pinged->StatusJSON), pinged->LatencyMillis());
  };
  auto status = co_await base::Offload(Cpu, decode);
  if (!status) {
    logging::Error("Poller: failed to unmarshal status",
                   {{"server", server.Name}, {"error", status.error()}});
    co_return;
  }
  if (auto r = co_await Repo.UpdateServerStatus(ctx, server.ID, *status); !r) {
    logging::Error("Poller: failed to update status",
                   {{"server", server.Name}, {"error", r.error()}});
    co_return;
  }
  logging::Info("Poller: successfully polled server", {{"server", server.Name}});
}

}  // namespace core
