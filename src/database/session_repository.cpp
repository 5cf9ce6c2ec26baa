/*
 * Stores which server a player last joined, manages access tokens and resolves player names to
 * users. A join written by RecordJoin can be found by FindRecentJoin for 30 seconds and is then
 * left for DeleteExpiredJoins to remove. Tokens are checked, replaced or deleted by their own
 * methods. The rules sit in the SQL, so each method sends a single statement and keeps nothing
 * between calls; the C++ side turns missing rows into the matching error and copies columns into
 * models.
 */
#include "database/session_repository.h"

#include <string>

#include "database/user_repository.h"
#include "lib/json/encode.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A newer join of the player replaces the older one, so the table holds a row per player at most.
constexpr std::string_view kRecordJoin = R"sql(
INSERT INTO session_joins (user_id, server_id, client_ip, joined_at)
SELECT id, $2, $3, now() FROM users WHERE uuid = $1
ON CONFLICT (user_id) DO UPDATE
SET server_id = EXCLUDED.server_id, client_ip = EXCLUDED.client_ip, joined_at = EXCLUDED.joined_at)sql";

// The window of 30 seconds is the database's clock, the same for every instance; a NULL address
// matches any.
constexpr std::string_view kFindRecentJoin = R"sql(
SELECT u.uuid, u.username, p.skin_hash, p.cape_hash, p.skin_model
FROM session_joins j
JOIN users u ON u.id = j.user_id
JOIN profiles p ON p.user_id = u.id
WHERE u.username = $1 AND j.server_id = $2
  AND j.joined_at > now() - interval '30 seconds'
  AND ($3::inet IS NULL OR j.client_ip = $3::inet))sql";

// The exact complement of the test in kFindRecentJoin: a join made at 12:00:00 can be found until
// just before 12:00:30 and deleted from then on. Change both intervals together, or joins are
// removed while still valid or linger unseen.
constexpr std::string_view kDeleteExpiredJoins = R"sql(
DELETE FROM session_joins WHERE joined_at <= now() - interval '30 seconds')sql";

// EXISTS yields one boolean row whether or not a token matches, so ValidateToken decides on the
// value and not on a missing row.
constexpr std::string_view kValidateToken = R"sql(
SELECT EXISTS (
  SELECT 1 FROM access_tokens
  WHERE access_token = $1 AND ($2 = '' OR client_token = $2)))sql";

// Deleting the old row and inserting the new one in one statement makes a refresh atomic: of two
// at once, the second waits for the first's delete and then finds nothing left to replace.
constexpr std::string_view kRefreshToken = R"sql(
WITH old AS (
  DELETE FROM access_tokens
  WHERE access_token = $1 AND ($2 = '' OR client_token = $2)
  RETURNING user_id, client_token),
fresh AS (
  INSERT INTO access_tokens (user_id, access_token, client_token)
  SELECT user_id, $3, client_token FROM old
  RETURNING user_id, client_token)
SELECT u.uuid, u.username, fresh.client_token FROM fresh JOIN users u ON u.id = fresh.user_id)sql";

// The access token alone selects the row; no client token is asked for here.
constexpr std::string_view kDeleteToken = R"sql(
DELETE FROM access_tokens WHERE access_token = $1)sql";

// Takes the numeric user id, not the UUID that RecordJoin uses.
constexpr std::string_view kDeleteUserTokens = R"sql(
DELETE FROM access_tokens WHERE user_id = $1)sql";

// $1 is a JSON array of names. Usernames are unique as written, not without regard to case, so a
// name that matches several users only so matches none of them.
constexpr std::string_view kGetUsersByNames = R"sql(
SELECT DISTINCT ON (u.id) u.uuid, u.username
FROM (SELECT DISTINCT jsonb_array_elements_text($1::jsonb) AS name) AS w
JOIN users u ON lower(u.username) = lower(w.name)
WHERE u.username = w.name
   OR NOT EXISTS (SELECT 1 FROM users o
                  WHERE lower(o.username) = lower(w.name) AND o.id <> u.id)
ORDER BY u.id)sql";

}  // namespace

awaitable<base::Result<void>> SessionRepository::RecordJoin(
    const base::Context& ctx, const base::Uuid& player, std::string_view serverID,
    std::optional<std::string_view> clientIP) const {
  // The insert selects from users, so an unknown player adds no row and the call still succeeds. A
  // join stored without an address is later found only by a lookup that gives none, because NULL
  // equals nothing in SQL.
  auto r = co_await DB.Exec(ctx, kRecordJoin, player, serverID, clientIP);
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::pair<models::User, models::Profile>>> SessionRepository::FindRecentJoin(
    const base::Context& ctx, std::string_view username, std::string_view serverID,
    std::optional<std::string_view> clientIP) const {
  auto row = co_await DB.QueryRow(ctx, kFindRecentJoin, username, serverID, clientIP);
  if (!row) {
    // Several cases end in this one error: no join, one that is too old, another server id, a
    // different address, or a user without a profile row, since the joins in the query are inner
    // joins.
    if (base::Is(row.error(), pg::ErrNoRows)) co_return base::Fail(ErrJoinNotFound);
    co_return base::Fail(row.error());
  }
  models::User u;
  models::Profile p;
  // These three columns may be NULL, while the profile holds plain strings, so they are read
  // through optionals first.
  std::optional<std::string> skin, cape, model;
  if (auto r = row->Scan(u.UUID, u.Username, skin, cape, model); !r)
    co_return base::Fail(r.error());
  p.SkinHash = skin.value_or("");
  p.CapeHash = cape.value_or("");
  p.SkinModel = model.value_or("");
  // Only the columns scanned above are filled in; the other members of both models keep their
  // initial values.
  co_return std::pair{std::move(u), std::move(p)};
}

awaitable<base::Result<std::int64_t>> SessionRepository::DeleteExpiredJoins(
    const base::Context& ctx) const {
  auto tag = co_await DB.Exec(ctx, kDeleteExpiredJoins);
  if (!tag) co_return base::Fail(tag.error());
  // The number of joins removed, zero when none had expired.
  co_return tag->RowsAffected();
}

awaitable<base::Result<void>> SessionRepository::ValidateToken(const base::Context& ctx,
                                                               std::string_view accessToken,
                                                               std::string_view clientToken) const {
  auto row = co_await DB.QueryRow(ctx, kValidateToken, accessToken, clientToken);
  if (!row) co_return base::Fail(row.error());
  bool valid = false;
  if (auto r = row->Scan(valid); !r) co_return base::Fail(r.error());
  if (!valid) co_return base::Fail(ErrTokenNotFound);
  co_return base::Result<void>{};
}

awaitable<base::Result<RefreshedToken>> SessionRepository::RefreshToken(
    const base::Context& ctx, std::string_view accessToken, std::string_view clientToken,
    std::string_view newToken) const {
  // With access token A and client token C stored, refreshing A to B leaves one row of B and C. If
  // the insert fails, the delete is undone with it, so the old token survives.
  auto row = co_await DB.QueryRow(ctx, kRefreshToken, accessToken, clientToken, newToken);
  if (!row) {
    // When the delete matches nothing, the insert has nothing to copy and the final select is
    // empty. A token already replaced by a concurrent refresh ends here too.
    if (base::Is(row.error(), pg::ErrNoRows)) co_return base::Fail(ErrTokenNotFound);
    co_return base::Fail(row.error());
  }
  RefreshedToken out;
  // ClientToken is the stored one carried over from the old row, not the argument. The new access
  // token is not returned, as the caller supplied it.
  if (auto r = row->Scan(out.User.UUID, out.User.Username, out.ClientToken); !r)
    co_return base::Fail(r.error());
  co_return out;
}

awaitable<base::Result<void>> SessionRepository::DeleteToken(const base::Context& ctx,
                                                             std::string_view accessToken) const {
  // A token that is not there is no error, so deleting it twice succeeds both times.
  auto r = co_await DB.Exec(ctx, kDeleteToken, accessToken);
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::int64_t>> SessionRepository::DeleteUserTokens(
    const base::Context& ctx, std::int64_t userID) const {
  auto tag = co_await DB.Exec(ctx, kDeleteUserTokens, userID);
  if (!tag) co_return base::Fail(tag.error());
  co_return tag->RowsAffected();
}

awaitable<base::Result<std::vector<models::User>>> SessionRepository::GetUsersByNames(
    const base::Context& ctx, std::span<const std::string> names) const {
  // One JSON array keeps the statement at a single parameter for any number of names. The text is
  // a named local because the query refers to it until it completes.
  std::string list = json::EncodeList(std::vector<std::string>(names.begin(), names.end()));
  auto rows = co_await DB.Query(ctx, kGetUsersByNames, list);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::User> users;
  // Rows come in user id order, not in the order of `names`, and a name without a match is simply
  // absent, so results cannot be paired by index. If users Bob and BOB exist, asking for Bob finds
  // that one, while bob finds neither. If only Bob exists, bob finds him, and Username has the
  // stored spelling.
  while (rows->Next()) {
    models::User u;
    if (auto r = rows->Scan(u.UUID, u.Username); !r) co_return base::Fail(r.error());
    users.push_back(std::move(u));
  }
  co_return users;
}

}  // namespace database
