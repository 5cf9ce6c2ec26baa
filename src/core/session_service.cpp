/*
 * Screens the text it is given for NUL bytes, hands the work to the session repository, the
 * credential check or the profile signer, and reshapes what comes back into response models. Each
 * request method is a single pass that ends at its first error and keeps nothing in the service
 * between calls. What a NUL leads to depends on the call: an error for most, quiet success for
 * invalidation, a skipped name for lookup. The join sweep is the one loop here, and it ends only
 * through its context.
 */
#include "core/session_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/auth_service.h"
#include "lib/crypto/uuid.h"
#include "lib/log/log.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// PostgreSQL text holds no NUL byte: a value with one was never stored, so it matches nothing.
bool storable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Folds "no such token" into the one error that callers get for a bad token. Other errors pass
// through, so a database failure is not reported as wrong credentials.
base::Error invalidOr(const base::Error& err) {
  return base::Is(err, database::ErrTokenNotFound) ? ErrInvalidCredentials : err;
}

}  // namespace

awaitable<base::Result<void>> SessionService::Validate(const base::Context& ctx,
                                                       std::string_view accessToken,
                                                       std::string_view clientToken) const {
  if (!storable(accessToken) || !storable(clientToken)) co_return base::Fail(ErrInvalidCredentials);
  auto valid = co_await Sessions.ValidateToken(ctx, accessToken, clientToken);
  if (!valid) co_return base::Fail(invalidOr(valid.error()));
  co_return base::Result<void>{};
}

awaitable<base::Result<models::RefreshResponse>> SessionService::Refresh(
    const base::Context& ctx, const models::RefreshRequest& req) const {
  if (!storable(req.AccessToken) || !storable(req.ClientToken))
    co_return base::Fail(ErrInvalidCredentials);
  // Made before the database is touched: if no UUID can be generated, the old token still works.
  auto token = crypto::NewUuidV4();
  if (!token) co_return base::Fail(token.error());
  std::string accessToken = token->String();
  auto refreshed =
      co_await Sessions.RefreshToken(ctx, req.AccessToken, req.ClientToken, accessToken);
  if (!refreshed) co_return base::Fail(invalidOr(refreshed.error()));

  models::RefreshResponse resp;
  // The string must stay intact until RefreshToken has completed, so it is moved out only here.
  resp.AccessToken = std::move(accessToken);
  resp.ClientToken = std::move(refreshed->ClientToken);
  // The profile carries the 32-digit form of the UUID, while the user block below carries the
  // String() form of the same value.
  resp.SelectedProfile =
      models::ProfileInfo{refreshed->User.UUID.Hex32(), refreshed->User.Username};
  if (req.RequestUser) resp.User = models::UserProperty{refreshed->User.UUID.String(), {}};
  co_return resp;
}

awaitable<base::Result<void>> SessionService::Invalidate(const base::Context& ctx,
                                                         std::string_view accessToken) const {
  // A token with a NUL cannot be stored, so there is nothing to delete and the call succeeds,
  // where Validate would fail.
  if (!storable(accessToken)) co_return base::Result<void>{};
  co_return co_await Sessions.DeleteToken(ctx, accessToken);
}

awaitable<base::Result<void>> SessionService::Signout(const base::Context& ctx,
                                                      std::string_view username,
                                                      std::string_view password,
                                                      std::string_view client) const {
  if (!storable(username)) co_return base::Fail(ErrInvalidCredentials);
  // The credentials come first because the deletion uses the ID of the user they yield. Errors of
  // the check are passed on as they are, throttling included.
  auto user = co_await Auth.CheckGameCredentials(ctx, username, password, client);
  if (!user) co_return base::Fail(user.error());
  auto removed = co_await Sessions.DeleteUserTokens(ctx, user->ID);
  if (!removed) co_return base::Fail(removed.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<models::SessionProfileResponse>> SessionService::HasJoined(
    const base::Context& ctx, std::string_view username, std::string_view serverID,
    std::optional<std::string_view> clientIP) const {
  // The same error as for a join that was not found, so callers need no extra case.
  if (!storable(username) || !storable(serverID)) co_return base::Fail(database::ErrJoinNotFound);
  auto joined = co_await Sessions.FindRecentJoin(ctx, username, serverID, clientIP);
  if (!joined) co_return base::Fail(joined.error());
  co_return co_await Profiles.SignProfile(joined->first, joined->second);
}

awaitable<base::Result<std::vector<models::ProfileInfo>>> SessionService::LookupProfiles(
    const base::Context& ctx, std::span<const std::string> names) const {
  // Filtering name by name keeps one bad entry from spoiling the rest: of "Alex" and a name with a
  // NUL, only "Alex" is queried.
  std::vector<std::string> wanted;
  for (const auto& n : names)
    if (storable(n)) wanted.push_back(n);
  std::vector<models::ProfileInfo> out;
  if (wanted.empty()) co_return out;
  auto users = co_await Sessions.GetUsersByNames(ctx, wanted);
  if (!users) co_return base::Fail(users.error());
  // The result follows the order of the repository's rows, not that of `names`, and a name without
  // a player is simply absent. Callers must match by name, not by position.
  for (const auto& u : *users) out.push_back(models::ProfileInfo{u.UUID.Hex32(), u.Username});
  co_return out;
}

awaitable<void> SessionService::SweepJoins(base::Context ctx,
                                           std::chrono::steady_clock::duration interval) const {
  // Runs on a strand: cancellation reaches the timer from another thread.
  auto strand = co_await asio::this_coro::executor;
  // Shared because a posted cancel may run after this coroutine has ended; the callback's copy
  // keeps the timer alive until then.
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto stopWaiting =
      ctx.OnCancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  // Checking and starting the wait happen in one step on the strand, so a cancellation is either
  // seen here or cancels the wait.
  while (!ctx.Cancelled()) {
    // The wait comes before the sweep and is counted from now, so the first sweep is one interval
    // after the start. With 30 seconds and a sweep that takes 2, sweeps begin 32 seconds apart.
    timer->expires_after(interval);
    // With as_tuple a cancelled wait returns its error code instead of throwing. The code is
    // dropped, since the context check below decides whether to stop.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx.Cancelled()) break;
    auto swept = co_await Sessions.DeleteExpiredJoins(ctx);
    // A sweep that fails once the context is cancelled is part of stopping and is not logged.
    if (!swept && !ctx.Cancelled())
      logging::Warn("Failed to remove expired server joins", {{"error", swept.error()}});
  }
}

}  // namespace core
