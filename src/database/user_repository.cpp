/*
 * Runs the SQL for accounts, profiles, access tokens and roles and turns rows into model values.
 * An operation is one statement on the pool, except registration and the combined skin update,
 * whose steps run on one transaction and commit together. Results are matched to fields by
 * position, so a statement's column list and the Scan that reads it have to change together.
 * Lookups turn pg::ErrNoRows into ErrUserNotFound, and updates reach the same error through the
 * count of affected rows.
 */
#include "database/user_repository.h"

#include <optional>
#include <string>
#include <string_view>

#include "database/scan.h"
#include "lib/log/log.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The statements, byte for byte as the server receives them: the indented ones begin with a line
// break and indent with tabs.
constexpr std::string_view kSelectUserExists =
    R"sql(SELECT EXISTS(SELECT 1 FROM users WHERE username = $1 OR email = $2))sql";
// RETURNING hands back the generated id in the same round trip; createUserSteps needs it for the
// profile row.
constexpr std::string_view kInsertUser =
    R"sql(INSERT INTO users (uuid, username, email, password_hash, role) VALUES ($1, $2, $3, $4, $5) RETURNING id)sql";
// Names only user_id, so the other columns start with their defaults.
constexpr std::string_view kInsertProfile = R"sql(INSERT INTO profiles (user_id) VALUES ($1))sql";
constexpr std::string_view kSelectUserByUsername =
    R"sql(SELECT id, uuid, username, email, password_hash, role FROM users WHERE username = $1)sql";
constexpr std::string_view kInsertAccessToken =
    R"sql(INSERT INTO access_tokens (user_id, access_token, client_token) VALUES ($1, $2, $3))sql";
// The uuid is not selected, since the caller already has it; GetProfileByUUID copies it from its
// argument.
constexpr std::string_view kSelectProfileByUUID = R"sql(
		SELECT u.id, u.username, p.skin_hash, p.cape_hash
		FROM users u
		JOIN profiles p ON u.id = p.user_id
		WHERE u.uuid = $1)sql";
constexpr std::string_view kSelectAccessTokenValid = R"sql(
		SELECT EXISTS (
			SELECT 1
			FROM access_tokens at
			JOIN users u ON at.user_id = u.id
			WHERE at.access_token = $1 AND u.uuid = $2
		))sql";
// Leaves skin_model alone; only kUpdateSkinModel changes that column.
constexpr std::string_view kUpdateSkinHash =
    R"sql(UPDATE profiles SET skin_hash = $1, updated_at = NOW() WHERE user_id = $2)sql";
// UNION, unlike UNION ALL, drops duplicates: a hash that two profiles share, or that is one's skin
// and another's cape, comes back once. The NULL filters keep profiles without a texture from
// adding a NULL row.
constexpr std::string_view kSelectTextureHashes =
    R"sql(SELECT skin_hash FROM profiles WHERE skin_hash IS NOT NULL UNION SELECT cape_hash FROM profiles WHERE cape_hash IS NOT NULL)sql";
// One parameter is compared with both columns, so the caller need not say which kind of login it
// has.
constexpr std::string_view kSelectUserByLogin =
    R"sql(SELECT id, uuid, username, email, password_hash, role, created_at, updated_at FROM users WHERE username = $1 OR email = $1)sql";
constexpr std::string_view kSelectAllUsers =
    R"sql(SELECT id, uuid, username, email, role, created_at, updated_at FROM users ORDER BY id)sql";
constexpr std::string_view kUpdateUserRole = R"sql(UPDATE users SET role = $1 WHERE id = $2)sql";
constexpr std::string_view kSelectUserByID =
    R"sql(SELECT id, uuid, username, email, password_hash, role, created_at, updated_at FROM users WHERE id = $1)sql";
// NULL for the classic model, which profiles have had from before the column existed.
constexpr std::string_view kUpdateSkinModel =
    R"sql(UPDATE profiles SET skin_model = NULLIF($1, '') WHERE user_id = $2)sql";
constexpr std::string_view kSelectSkinModel =
    R"sql(SELECT skin_model FROM profiles WHERE user_id = $1)sql";

// The unique rules behind "username or e-mail taken" (db/schema.sql).
constexpr std::string_view kUsernameKey = "users_username_key";
constexpr std::string_view kEmailKey = "users_email_key";

// The uuid column arrives as text; a value that does not parse leaves the field empty.
void setUuid(base::Uuid& out, const std::string& text) {
  // A malformed uuid does not fail the read: the rest of the user is still returned.
  if (auto u = base::Uuid::Parse(text)) out = *u;
}

// Only the absence of a row becomes ErrUserNotFound; a lost connection or a cancelled context
// keeps its own error, so callers can tell a missing user from a failed query.
base::Error notFoundOr(const base::Error& err) {
  return base::Is(err, pg::ErrNoRows) ? ErrUserNotFound : err;
}

// A registration running at the same time took the username or e-mail between this one's check
// and its insert: the same conflict as a name the check finds taken.
bool takenMeanwhile(const base::Error& err) {
  // The constraint name is checked as well as the SQLSTATE: a unique violation under another name
  // is passed up as a plain failure. Renaming either constraint in the schema without changing the
  // constants above would turn a lost race from ErrUserExists into a raw database error.
  if (pg::SqlState(err) != pg::UniqueViolation) return false;
  std::string_view constraint = pg::ConstraintName(err);
  return constraint == kUsernameKey || constraint == kEmailKey;
}

// The eight columns of GetUserByLogin and GetUserByID, in their order.
template <class R>
base::Result<models::User> scanFullUser(const R& row) {
  // Email, role and the timestamps go straight into the model, while the uuid passes through a
  // string so that setUuid can parse it.
  models::User u;
  std::string uuid;
  if (auto r = row.Scan(u.ID, uuid, u.Username, u.Email, u.PasswordHash, u.Role, u.CreatedAt,
                        u.UpdatedAt);
      !r)
    return base::Fail(r.error());
  setUuid(u.UUID, uuid);
  return u;
}

// The row's columns into `targets`, or the failure that gave no row.
template <class... T>
base::Result<void> scanRow(const base::Result<pg::Row>& row, T&... targets) {
  // Joins two failures into one result, the query's own and that of reading its columns, so
  // createUserSteps needs a single check for each statement.
  if (!row) return base::Fail(row.error());
  return row->Scan(targets...);
}

// PostgreSQL counts the rows an UPDATE matched, even when the new value equals the old one.
// Storing the same role again therefore counts 1 and succeeds, while an unknown id counts 0 and
// gives ErrUserNotFound.
base::Result<void> changedSomeRow(const base::Result<pg::CommandTag>& tag) {
  if (!tag) return base::Fail(tag.error());
  if (tag->RowsAffected() == 0) return base::Fail(ErrUserNotFound);
  return {};
}

// The steps of CreateUserTx inside its transaction, up to the commit.
awaitable<base::Result<void>> createUserSteps(const base::Context& ctx, pg::Tx& tx,
                                              const models::User& user) {
  logging::Print("[DB] Checking if user exists...");
  // This check answers the usual conflict before anything is written. It cannot exclude a
  // registration that commits between it and the insert; the unique constraints catch that one
  // below.
  auto existsRow = co_await tx.QueryRow(ctx, kSelectUserExists, user.Username, user.Email);
  bool exists = false;
  if (auto scanned = scanRow(existsRow, exists); !scanned) {
    logging::Printf("[DB] ERROR: User existence check failed: {}", scanned.error());
    co_return base::Fail(scanned.error());
  }
  if (exists) {
    logging::Printf("[DB] User with username '{}' or email '{}' already exists.", user.Username,
                    user.Email);
    co_return base::Fail(ErrUserExists);
  }
  logging::Print("[DB] User does not exist, proceeding.");

  logging::Print("[DB] Inserting into 'users' table...");
  auto idRow = co_await tx.QueryRow(ctx, kInsertUser, user.UUID, user.Username, user.Email,
                                    user.PasswordHash, user.Role);
  std::int64_t id = 0;
  if (auto scanned = scanRow(idRow, id); !scanned) {
    logging::Printf("[DB] ERROR: Insert into 'users' failed: {}", scanned.error());
    // The raw error is logged first, because the caller sees only ErrUserExists once it is mapped.
    // PostgreSQL refuses further statements in a transaction after an error, so the steps end here
    // either way.
    if (takenMeanwhile(scanned.error())) co_return base::Fail(ErrUserExists);
    co_return base::Fail(scanned.error());
  }
  logging::Printf("[DB] Inserted into 'users' table successfully. New user ID: {}", id);

  logging::Print("[DB] Inserting into 'profiles' table...");
  // Every user needs this row: GetProfileByUUID joins on it, and the skin updates and GetSkinModel
  // report ErrUserNotFound without it.
  if (auto r = co_await tx.Exec(ctx, kInsertProfile, id); !r) {
    logging::Printf("[DB] ERROR: Insert into 'profiles' failed: {}", r.error());
    co_return base::Fail(r.error());
  }
  logging::Print("[DB] Inserted into 'profiles' table successfully.");

  // Printed while the transaction is still open: the commit follows only after these steps return
  // success, so this line does not prove that the user was stored.
  logging::Print("[DB] Committing transaction...");
  co_return base::Result<void>{};
}

// The steps of UpdateSkinTx inside its transaction, up to the commit.
awaitable<base::Result<void>> updateSkinSteps(const base::Context& ctx, pg::Tx& tx,
                                              std::int64_t userID, std::string_view skinHash,
                                              std::string_view skinModel) {
  // The hash goes first because its row count shows whether the profile exists. The updated row
  // then stays locked until the transaction ends, so the model update below finds the same row and
  // needs no count check of its own.
  auto hash = co_await tx.Exec(ctx, kUpdateSkinHash, skinHash, userID);
  if (auto changed = changedSomeRow(hash); !changed) co_return changed;
  auto model = co_await tx.Exec(ctx, kUpdateSkinModel, skinModel, userID);
  if (!model) co_return base::Fail(model.error());
  co_return base::Result<void>{};
}

}  // namespace

// Opens the transaction itself, where UpdateSkinTx leaves that to RunTx, so that a failure to
// begin gets its own log line before createUserSteps starts.
awaitable<base::Result<void>> UserRepository::CreateUserTx(const base::Context& ctx,
                                                           const models::User& user) const {
  logging::Print("[DB] Beginning CreateUserTx transaction");
  auto tx = co_await DB.Begin(ctx);
  if (!tx) {
    logging::Printf("[DB] ERROR: Failed to begin transaction: {}", tx.error());
    co_return base::Fail(tx.error());
  }
  // Capturing by reference is sound because this coroutine stays suspended in the co_await below,
  // keeping `ctx` and `user` alive, until the steps are done.
  auto steps = [&ctx, &user](pg::Tx& t) { return createUserSteps(ctx, t, user); };
  co_return co_await tx->Run(ctx, std::move(steps));
}

awaitable<base::Result<models::User>> UserRepository::GetUserByUsername(
    const base::Context& ctx, std::string_view username) const {
  auto row = co_await DB.QueryRow(ctx, kSelectUserByUsername, username);
  if (!row) co_return base::Fail(notFoundOr(row.error()));
  models::User u;
  std::string uuid;
  if (auto r = row->Scan(u.ID, uuid, u.Username, u.Email, u.PasswordHash, u.Role); !r)
    co_return base::Fail(r.error());
  setUuid(u.UUID, uuid);
  co_return u;
}

// Adds a row without touching the user's earlier tokens, so several can be stored side by side. An
// empty client token is stored as empty text.
awaitable<base::Result<void>> UserRepository::CreateAccessToken(
    const base::Context& ctx, std::int64_t userID, std::string_view accessToken,
    std::string_view clientToken) const {
  auto r = co_await DB.Exec(ctx, kInsertAccessToken, userID, accessToken, clientToken);
  if (!r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::pair<models::User, models::Profile>>> UserRepository::GetProfileByUUID(
    const base::Context& ctx, const base::Uuid& uuid) const {
  auto row = co_await DB.QueryRow(ctx, kSelectProfileByUUID, uuid);
  if (!row) co_return base::Fail(notFoundOr(row.error()));
  models::User u;
  models::Profile p;
  // Both columns may be NULL, which a plain string could not tell from empty text; the optionals
  // take the NULL and value_or turns it into an empty hash.
  std::optional<std::string> skin, cape;
  if (auto r = row->Scan(u.ID, u.Username, skin, cape); !r) co_return base::Fail(r.error());
  u.UUID = uuid;
  p.SkinHash = skin.value_or("");
  p.CapeHash = cape.value_or("");
  co_return std::pair{std::move(u), std::move(p)};
}

awaitable<base::Result<void>> UserRepository::ValidateAccessToken(const base::Context& ctx,
                                                                  std::string_view accessToken,
                                                                  const base::Uuid& uuid) const {
  // SELECT EXISTS yields a row in either case, so a missing token arrives as false and not as
  // pg::ErrNoRows. An unknown player and a token of another player look the same to the caller.
  auto row = co_await DB.QueryRow(ctx, kSelectAccessTokenValid, accessToken, uuid);
  if (!row) co_return base::Fail(row.error());
  bool exists = false;
  if (auto r = row->Scan(exists); !r) co_return base::Fail(r.error());
  if (!exists) co_return base::Fail(ErrTokenNotFound);
  co_return base::Result<void>{};
}

awaitable<base::Result<void>> UserRepository::UpdateSkinHash(const base::Context& ctx,
                                                             std::int64_t userID,
                                                             std::string_view skinHash) const {
  auto tag = co_await DB.Exec(ctx, kUpdateSkinHash, skinHash, userID);
  co_return changedSomeRow(tag);
}

awaitable<base::Result<models::User>> UserRepository::GetUserByLogin(const base::Context& ctx,
                                                                     std::string_view login) const {
  auto row = co_await DB.QueryRow(ctx, kSelectUserByLogin, login);
  if (!row) co_return base::Fail(notFoundOr(row.error()));
  co_return scanFullUser(*row);
}

awaitable<base::Result<std::unordered_set<std::string>>> UserRepository::GetAllTextureHashes(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectTextureHashes);
  if (!rows) co_return base::Fail(rows.error());
  co_return detail::scanTextSet(*rows);
}

awaitable<base::Result<std::vector<models::User>>> UserRepository::GetAllUsers(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectAllUsers);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::User> users;
  while (rows->Next()) {
    models::User u;
    std::string uuid;
    // Seven columns, one fewer than scanFullUser reads: the statement leaves out password_hash, so
    // PasswordHash keeps its initial value.
    if (auto r = rows->Scan(u.ID, uuid, u.Username, u.Email, u.Role, u.CreatedAt, u.UpdatedAt); !r)
      co_return base::Fail(r.error());
    setUuid(u.UUID, uuid);
    users.push_back(std::move(u));
  }
  co_return users;
}

awaitable<base::Result<void>> UserRepository::UpdateUserRole(const base::Context& ctx,
                                                             std::int64_t userID,
                                                             std::string_view role) const {
  auto tag = co_await DB.Exec(ctx, kUpdateUserRole, role, userID);
  co_return changedSomeRow(tag);
}

awaitable<base::Result<models::User>> UserRepository::GetUserByID(const base::Context& ctx,
                                                                  std::int64_t userID) const {
  auto row = co_await DB.QueryRow(ctx, kSelectUserByID, userID);
  if (!row) co_return base::Fail(notFoundOr(row.error()));
  co_return scanFullUser(*row);
}

awaitable<base::Result<void>> UserRepository::UpdateSkinTx(const base::Context& ctx,
                                                           std::int64_t userID,
                                                           std::string_view skinHash,
                                                           std::string_view skinModel) const {
  // The lambda is no coroutine itself: it passes its captures on as arguments. The two views still
  // point at the caller's text, which has to live until the transaction is over.
  auto steps = [&ctx, userID, skinHash, skinModel](pg::Tx& tx) {
    return updateSkinSteps(ctx, tx, userID, skinHash, skinModel);
  };
  co_return co_await DB.RunTx(ctx, std::move(steps));
}

awaitable<base::Result<std::string>> UserRepository::GetSkinModel(const base::Context& ctx,
                                                                  std::int64_t userID) const {
  auto row = co_await DB.QueryRow(ctx, kSelectSkinModel, userID);
  if (!row) co_return base::Fail(notFoundOr(row.error()));
  // Reverses the NULLIF of kUpdateSkinModel: an empty model is stored as NULL and read back as
  // empty, while "slim" passes through both ways unchanged.
  std::optional<std::string> model;
  if (auto r = row->Scan(model); !r) co_return base::Fail(r.error());
  co_return model.value_or("");
}

}  // namespace database
