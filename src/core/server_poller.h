#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/poll_lock.h"
#include "database/server_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task_group.h"
#include "lib/json/record.h"
#include "lib/mcping/chat.h"
#include "lib/mcping/ping.h"
#include "models/game_server.h"
#include "models/server_status.h"

namespace core {

// The fixed cadence of the poll loop; the first cycle runs at once.
inline constexpr std::chrono::seconds PollInterval{60};

// The part of a server's status document that the poller reads. Other keys (a player sample, an
// icon) are ignored here and kept only in the stored document text.
struct pingResponse {
  struct players {
    std::int64_t Max = 0;
    std::int64_t Online = 0;
  };
  struct version {
    std::string Name;
    std::int64_t Protocol = 0;  // checked for its type, not used
  };

  mcping::ChatComponent Description;
  players Players;
  version Version;
};

// Decodes one status document by the rules for outside JSON (keys regardless of letter case,
// unknown keys ignored, missing keys and nulls leave fields empty, wrong types and fractions
// fail); the description must be a chat component, so null, a number or a boolean fails.
base::Result<pingResponse> decodePingResponse(std::string_view statusJSON);

// The first tick of the cadence `start`, `start + interval`, ... that falls after `now`. A loop
// that wakes late takes one overdue tick at once and skips the others, like a ticker that holds
// at most one pending tick.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now);

// Keeps the stored status of every enabled game server fresh: one poll cycle at start and then
// one per interval, each pinging every enabled server on a task of its own that the cycle neither
// waits for nor limits. A failed poll is logged and leaves the server's row as it was.
//
// With a poll lock, only the instance that holds it polls: each tick first keeps or takes the
// lock, and an instance that finds it held elsewhere skips that cycle without a word. When the
// database cannot answer the lock question the cycle goes ahead, so that a single instance
// reports a broken database exactly as it would without the lock (and a status poll done twice
// in one minute costs only pings).
class ServerPoller {
 public:
  // `cpu` takes the decoding of status documents (up to 2 MiB each) off the I/O threads. The
  // interval is a parameter for tests; the service uses PollInterval. Without a lock every
  // cycle polls.
  ServerPoller(const database::ServerRepository& repo, const mcping::PingClient& ping,
               boost::asio::thread_pool& cpu,
               std::chrono::steady_clock::duration interval = PollInterval,
               const database::PollLock* lock = nullptr)
      : Repo(repo), Ping(ping), Cpu(cpu), Interval(interval), Lock(lock) {}

  // Runs the poll loop until `tasks` is cancelled; call it on the I/O context's executor (not a
  // strand). Each per-server task runs in `tasks`, on a strand of that executor: cancelling the
  // group cuts a ping under way short, and such a poll ends without a word and leaves the row
  // as it was. The poller must outlive the group's tasks.
  boost::asio::awaitable<void> Start(base::TaskGroup& tasks) const;

  const database::ServerRepository& Repo;
  const mcping::PingClient& Ping;
  boost::asio::thread_pool& Cpu;
  const std::chrono::steady_clock::duration Interval;
  const database::PollLock* const Lock;

 private:
  boost::asio::awaitable<void> loop(base::TaskGroup& tasks, boost::asio::any_io_executor ex) const;
  // Whether this cycle polls: keeps the lease while it holds, takes the lock when it is lost.
  boost::asio::awaitable<bool> holdLock(const base::Context& ctx,
                                        std::optional<database::PollLock::Lease>& lease) const;
  boost::asio::awaitable<void> pollAllServers(base::TaskGroup& tasks,
                                              const boost::asio::any_io_executor& ex) const;
  boost::asio::awaitable<void> pollServer(base::Context ctx, models::GameServer server) const;
};

}  // namespace core

// A description is decoded by the chat-component rules, which reject null, numbers and booleans.
template <>
struct json::Codec<mcping::ChatComponent> {
  static base::Result<void> Decode(const boost::json::value& v, mcping::ChatComponent& out) {
    auto c = mcping::DecodeChatComponent(v);
    if (!c) return base::Fail(c.error());
    out = std::move(*c);
    return {};
  }
};

template <>
inline constexpr auto json::FieldsOf<core::pingResponse::players> =
    json::Fields(json::Field("max", &core::pingResponse::players::Max),
                 json::Field("online", &core::pingResponse::players::Online));

template <>
inline constexpr auto json::FieldsOf<core::pingResponse::version> =
    json::Fields(json::Field("name", &core::pingResponse::version::Name),
                 json::Field("protocol", &core::pingResponse::version::Protocol));

template <>
inline constexpr auto json::FieldsOf<core::pingResponse> =
    json::Fields(json::Field("description", &core::pingResponse::Description),
                 json::Field("players", &core::pingResponse::Players),
                 json::Field("version", &core::pingResponse::Version));
