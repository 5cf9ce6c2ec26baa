/*
 * Exercises UserRepository against a real PostgreSQL database: transactional registration, user
 * and profile reads, updates and access tokens. Each test starts from emptied tables, runs
 * repository calls in coroutines on a pool and compares returned values, error kinds, log lines or
 * table contents, often after seeding rows through db(). Registration gets the closest look,
 * including rollback after a failed insert, cancellation, and simultaneous attempts that a lock on
 * the users table holds back and then releases together. One test reads the prepared statements
 * back and compares their exact text.
 */
#include "database/user_repository.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/fixture.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;
using accountstest::LogCapture;
using database::ErrTokenNotFound;
using database::ErrUserExists;
using database::ErrUserNotFound;
using database::UserRepository;

// Built at the first call and shared by the tests of this fixture. Its name differs from the one
// the session tests use, which keeps the two sets of tests apart.
Db& db() {
  static Db d("accounts_user_repo");
  return d;
}

// Unlike a fixture with standard players, this one only empties the tables; a test inserts the
// users it needs, so row counts start at zero.
class UserRepo : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // Runs body(repo) on a fresh pool.
  template <class Body>
  void Run(Body body) {
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      // The repository lives in this coroutine and is awaited through body, so a reference to it
      // must not be kept after body ends.
      UserRepository repo(pool);
      co_await body(repo);
    });
  }
};

// Requires well-formed UUID text, as the parse result is dereferenced without a check.
base::Uuid uuidOf(const std::string& text) { return *base::Uuid::Parse(text); }

// Builds an unsaved user. The UUID is fixed, so two users made here cannot both be stored unless
// the caller changes one of them; the racing test does so.
models::User newUser(std::string username, std::string email) {
  models::User u;
  // A recognisable id that the insert must ignore: the database assigns its own, and the first
  // test checks that 99 is still there afterwards.
  u.ID = 99;
  u.UUID = uuidOf("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  u.Username = std::move(username);
  u.Email = std::move(email);
  u.PasswordHash = std::string(accountstest::kPasswordHash);
  u.Role = "user";
  return u;
}

TEST_F(UserRepo, CreateUserTxStoresUserAndEmptyProfile) {
  // Created before Run so that it is already in place when the repository logs its first line.
  LogCapture log;
  models::User u = newUser("Steve", "steve@example.com");
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto r = co_await repo.CreateUserTx(base::Context::Background(), u);
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // success.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  });
  EXPECT_EQ(u.ID, 99);  // the new id is not written back

  // The cells come back as optional text, which is why the UUID is cast and NULL can be told from
  // an empty string.
  auto rows = db().Query("SELECT id, uuid::text, username, email, password_hash, role FROM users");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(rows[0][2], "Steve");
  EXPECT_EQ(rows[0][3], "steve@example.com");
  EXPECT_EQ(rows[0][4], std::string(accountstest::kPasswordHash));
  EXPECT_EQ(rows[0][5], "user");
  // The id the database assigned is kept to compare it with the profile row and with the id named
  // in the log.
  const std::string id = *rows[0][0];

  auto profiles = db().Query("SELECT user_id, skin_hash, cape_hash FROM profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0][0], id);
  // A new profile holds NULL in both hash columns, not empty text.
  EXPECT_EQ(profiles[0][1], std::nullopt);
  EXPECT_EQ(profiles[0][2], std::nullopt);

  // The whole list is compared, so a missing, extra or reordered message fails the test; a change
  // to the log wording has to be made here too.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "[DB] Beginning CreateUserTx transaction",
                                "[DB] Checking if user exists...",
                                "[DB] User does not exist, proceeding.",
                                "[DB] Inserting into 'users' table...",
                                "[DB] Inserted into 'users' table successfully. New user ID: " + id,
                                "[DB] Inserting into 'profiles' table...",
                                "[DB] Inserted into 'profiles' table successfully.",
                                "[DB] Committing transaction...",
                            }));
}

TEST_F(UserRepo, CreateUserTxRefusesTakenNameOrEmail) {
  db().InsertUser("Steve", "steve@example.com", "h");
  struct Case {
    std::string Username, Email;
  };
  // A taken name alone, a taken e-mail alone and both together must each be refused with the same
  // error.
  for (const Case& c : std::vector<Case>{{"Steve", "other@example.com"},
                                         {"Alex", "steve@example.com"},
                                         {"Steve", "steve@example.com"}}) {
    // Names the running case in the output of failures, including those raised inside the
    // coroutine.
    SCOPED_TRACE(c.Username + " " + c.Email);
    LogCapture log;
    Run([&](UserRepository& repo) -> awaitable<void> {
      const models::User u = newUser(c.Username, c.Email);
      auto r = co_await repo.CreateUserTx(base::Context::Background(), u);
      CO_REQUIRE(!r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrUserExists));
      EXPECT_EQ(r.error().Text(), "user with this username or email already exists");
    });
    // The log ends after the existence check: no insert was attempted.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "[DB] Beginning CreateUserTx transaction",
                                  "[DB] Checking if user exists...",
                                  "[DB] User with username '" + c.Username + "' or email '" +
                                      c.Email + "' already exists.",
                              }));
    // The one user and one profile are those seeded before the loop; the refused attempts added
    // nothing.
    EXPECT_EQ(db().Count("users"), 1);
    EXPECT_EQ(db().Count("profiles"), 1);
  }
}

TEST_F(UserRepo, CreateUserTxNamesCompareExactly) {
  db().InsertUser("Steve", "steve@example.com", "h");
  Run([&](UserRepository& repo) -> awaitable<void> {
    // Both fields differ from the stored user only in letter case, which neither the existence
    // check nor the unique rules treat as equal.
    const models::User u = newUser("steve", "STEVE@example.com");
    auto r = co_await repo.CreateUserTx(base::Context::Background(), u);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  });
  EXPECT_EQ(db().Count("users"), 2);
}

TEST_F(UserRepo, CreateUserTxRollsBackWhenTheUserInsertFails) {
  // The existence check looks at names only; a taken UUID fails at the insert.
  db().InsertUser("Alex", "alex@example.com", "h", "user", true,
                  "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  LogCapture log;
  Run([&](UserRepository& repo) -> awaitable<void> {
    const models::User u = newUser("Steve", "steve@example.com");
    auto r = co_await repo.CreateUserTx(base::Context::Background(), u);
    CO_REQUIRE(!r.has_value());
    // A unique violation on the UUID is not reported as ErrUserExists; the database error comes
    // through with its SQLSTATE. Compare the racing test, where violations on name or e-mail do
    // become ErrUserExists.
    EXPECT_FALSE(base::Is(r.error(), ErrUserExists));
    EXPECT_EQ(pg::SqlState(r.error()), pg::UniqueViolation) << r.error().Text();
  });
  auto msgs = log.Messages();
  // Four messages up to the start of the insert, then the failure. The size is asserted before
  // indexing, since msgs[4] would otherwise read past the end.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3], "[DB] Inserting into 'users' table...");
  EXPECT_TRUE(msgs[4].starts_with("[DB] ERROR: Insert into 'users' failed: ")) << msgs[4];
  // The logged error names the violated constraint, which shows that the UUID and not the name was
  // the cause.
  EXPECT_NE(msgs[4].find("users_uuid_key"), std::string::npos) << msgs[4];
  EXPECT_EQ(db().Count("users"), 1);
}

TEST_F(UserRepo, CreateUserTxRollsBackWhenTheProfileInsertFails) {
  // New rows must have a negative user_id, which the ids assigned to users do not meet, so the
  // profile insert fails after the user insert has succeeded. NOT VALID skips checking rows
  // already in the table.
  db().Exec(
      "ALTER TABLE profiles ADD CONSTRAINT accounts_test_refuse CHECK (user_id < 0) NOT VALID");
  LogCapture log;
  Run([&](UserRepository& repo) -> awaitable<void> {
    const models::User u = newUser("Steve", "steve@example.com");
    auto r = co_await repo.CreateUserTx(base::Context::Background(), u);
    EXPECT_FALSE(r.has_value());
  });
  // Dropped before the assertions: ASSERT_EQ leaves the test on failure, and a constraint left
  // behind would break later tests on the same database.
  db().Exec("ALTER TABLE profiles DROP CONSTRAINT accounts_test_refuse");
  auto msgs = log.Messages();
  // Five messages up to the inserted user, then the start of the profile insert and its failure.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[5], "[DB] Inserting into 'profiles' table...");
  EXPECT_TRUE(msgs[6].starts_with("[DB] ERROR: Insert into 'profiles' failed: ")) << msgs[6];
  // The user row inserted before is gone with the transaction.
  EXPECT_EQ(db().Count("users"), 0);
  EXPECT_EQ(db().Count("profiles"), 0);
}

TEST_F(UserRepo, CreateUserTxWithCancelledContextStoresNothing) {
  LogCapture log;
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::WithCancel();
    // Cancelled before the call, so the transaction cannot even begin, and the result does not
    // depend on timing.
    ctx.Cancel();
    const models::User u = newUser("Steve", "steve@example.com");
    auto r = co_await repo.CreateUserTx(ctx, u);
    CO_REQUIRE(!r.has_value());
    EXPECT_TRUE(base::Is(r.error(), pg::ErrCanceled)) << r.error().Text();
  });
  auto msgs = log.Messages();
  // Only the opening line and the failure to begin are logged; the existence check is not reached.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1],
            "[DB] ERROR: Failed to begin transaction: " + std::string(pg::ErrCanceled.Text()));
  EXPECT_EQ(db().Count("users"), 0);
}

// Holds back every insert into users while it lives: a connection of its own keeps the table
// locked in SHARE mode, which reads pass and inserts wait for.
class InsertGate {
 public:
  // A failed connection surfaces at the first exec, because PQexec then yields no successful
  // result. If exec throws here, conn_ is already built, so its deleter still closes the
  // connection.
  explicit InsertGate(const std::string& url) : conn_(PQconnectdb(url.c_str()), &PQfinish) {
    exec("BEGIN");
    exec("LOCK TABLE users IN SHARE MODE");
  }
  // Ending the transaction releases the lock, and the waiting inserts go on. If Open is not
  // reached, closing the connection ends the transaction and frees the table as well.
  void Open() { exec("COMMIT"); }

 private:
  // Accepts only PGRES_COMMAND_OK, the status of commands that return no rows. A SELECT reports
  // another status and would throw here.
  void exec(const char* sql) {
    // The deleter frees the result on the throwing path too.
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(conn_.get()));
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

TEST_F(UserRepo, CreateUserTxRacingRegistrationsGetOneSuccessAndConflicts) {
  // Every registration passes the existence check before any of them inserts (the gate holds the
  // inserts back until all are waiting), so the unique rules alone tell them apart.
  constexpr int kRacers = 8;
  struct Case {
    const char* Name;
    bool SameUsername, SameEmail;
  };
  for (const Case& c : std::vector<Case>{{"same username", true, false},
                                         {"same e-mail", false, true},
                                         {"both the same", true, true}}) {
    // The winner of the preceding case is still stored and would make the next registrations fail
    // at the existence check. This has to happen before the gate exists, since writes to users
    // from another connection wait for its lock.
    db().Clear();
    InsertGate gate(db().Url());
    LogCapture log;
    // Sized in advance: each task assigns its own element, and the vector is not resized while
    // they run.
    std::vector<base::Result<void>> results(kRacers);
    // One connection for each of the 8 racers. A waiting insert keeps its connection busy, so with
    // a smaller pool the 8 waiting inserts would not come together and the gate would stay shut.
    const std::string url = testsupport::WithSetting(db().Url(), "pool_max_conns", "8");
    accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
      UserRepository repo(pool);
      std::vector<models::User> users;
      for (int i = 0; i < kRacers; ++i) {
        models::User u = newUser(
            c.SameUsername ? "Steve" : "Steve" + std::to_string(i),
            c.SameEmail ? "steve@example.com" : "steve" + std::to_string(i) + "@example.com");
        // Each racer gets its own UUID, with i as the last two hex digits (i = 3 ends in 03), so
        // that only the name or e-mail can collide.
        u.UUID = *base::Uuid::Parse(fmt::format("7c9e6679-7425-40de-944b-e07fc1f90a{:02x}", i));
        users.push_back(std::move(u));
      }
      std::vector<std::function<awaitable<void>()>> tasks;
      for (int i = 0; i < kRacers; ++i) {
        // i is captured by value because the loop goes on changing it before the tasks run; the
        // rest is captured by reference and outlives them, as All is awaited below.
        tasks.push_back([&, i]() -> awaitable<void> {
          results[i] = co_await repo.CreateUserTx(base::Context::Background(), users[i]);
        });
      }
      // A ninth task opens the gate once the server shows 8 user inserts waiting for a lock.
      // Opening it earlier could let a slow racer see the winner's row in its existence check and
      // be refused there, without a failed insert.
      tasks.push_back([&]() -> awaitable<void> {
        co_await accountstest::Eventually([&] {
          // The count is asked through db() and not the pool, whose 8 connections are all taken at
          // this point.
          return db().Value(
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO users %'") ==
                 std::to_string(kRacers);
        });
        gate.Open();
      });
      // Returns to the checks below only after the racers and the gate task are done, so results
      // is complete.
      co_await accountstest::All(std::move(tasks));
    });

    int succeeded = 0;
    for (const auto& r : results) {
      if (r) {
        ++succeeded;
      } else {
        // Here the conflict is found by the insert, yet the caller sees the same error and text as
        // from the existence check.
        EXPECT_TRUE(base::Is(r.error(), ErrUserExists)) << c.Name << ": " << r.error().Text();
        EXPECT_EQ(r.error().Text(), "user with this username or email already exists");
      }
    }
    EXPECT_EQ(succeeded, 1) << c.Name;
    // The winner's two rows, nothing of the others.
    EXPECT_EQ(db().Count("users"), 1) << c.Name;
    EXPECT_EQ(db().Count("profiles"), 1) << c.Name;
    // Two single rows could still be unrelated; the join shows that the profile belongs to the
    // stored user.
    EXPECT_EQ(db().Value("SELECT count(*) FROM users JOIN profiles ON profiles.user_id = users.id"),
              "1");
    // Each of the others says why its insert failed, as any failed insert does.
    int insertFailures = 0;
    for (const auto& m : log.Messages()) {
      // The racers' messages mix in the log, so failures are picked out by their prefix instead of
      // by position.
      if (!m.starts_with("[DB] ERROR: Insert into 'users' failed: ")) continue;
      ++insertFailures;
      // Either constraint may be named: when both fields are the same, one violation is enough to
      // stop the insert.
      EXPECT_TRUE(m.find("users_username_key") != std::string::npos ||
                  m.find("users_email_key") != std::string::npos)
          << m;
    }
    // 8 racers and one winner leave 7 failed inserts.
    EXPECT_EQ(insertFailures, kRacers - 1) << c.Name;
  }
}

TEST_F(UserRepo, StatementsGoOutByteForByte) {
  // The statements as the server received them, written here with escapes so that a tab or line
  // break lost from the source shows.
  const std::set<std::string> expected = {
      "SELECT EXISTS(SELECT 1 FROM users WHERE username = $1 OR email = $2)",
      "INSERT INTO users (uuid, username, email, password_hash, role) VALUES ($1, $2, $3, $4, $5) "
      "RETURNING id",
      "INSERT INTO profiles (user_id) VALUES ($1)",
      "SELECT id, uuid, username, email, password_hash, role FROM users WHERE username = $1",
      "INSERT INTO access_tokens (user_id, access_token, client_token) VALUES ($1, $2, $3)",
      "\n\t\tSELECT u.id, u.username, p.skin_hash, p.cape_hash\n\t\tFROM users u\n\t\tJOIN "
      "profiles "
      "p ON u.id = p.user_id\n\t\tWHERE u.uuid = $1",
      "\n\t\tSELECT EXISTS (\n\t\t\tSELECT 1\n\t\t\tFROM access_tokens at\n\t\t\tJOIN users u ON "
      "at.user_id = u.id\n\t\t\tWHERE at.access_token = $1 AND u.uuid = $2\n\t\t)",
      "UPDATE profiles SET skin_hash = $1, updated_at = NOW() WHERE user_id = $2",
      "SELECT id, uuid, username, email, password_hash, role, created_at, updated_at FROM users "
      "WHERE username = $1 OR email = $1",
      "SELECT id, uuid, username, email, role, created_at, updated_at FROM users ORDER BY id",
      "UPDATE users SET role = $1 WHERE id = $2",
      "SELECT id, uuid, username, email, password_hash, role, created_at, updated_at FROM users "
      "WHERE id = $1",
  };
  std::set<std::string> prepared;
  // Prepared statements belong to a single server session. With one connection, the calls below
  // and the final read share that session.
  const std::string url = testsupport::WithSetting(db().Url(), "pool_max_conns", "1");
  accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
    UserRepository repo(pool);
    auto ctx = base::Context::Background();
    const models::User u = newUser("Steve", "steve@example.com");
    // Must come first, since the later calls need the stored user. It accounts for three of the
    // expected statements: the existence check and the two inserts.
    CO_REQUIRE_OK(co_await repo.CreateUserTx(ctx, u));
    // Fetches the assigned id, because CreateUserTx does not write it back to u.
    auto steve = co_await repo.GetUserByUsername(ctx, "Steve");
    CO_REQUIRE_OK(steve);
    CO_REQUIRE_OK(co_await repo.CreateAccessToken(ctx, steve->ID, "token", "client"));
    CO_REQUIRE_OK(co_await repo.GetProfileByUUID(ctx, u.UUID));
    CO_REQUIRE_OK(co_await repo.ValidateAccessToken(ctx, "token", u.UUID));
    CO_REQUIRE_OK(co_await repo.UpdateSkinHash(ctx, steve->ID, "abc"));
    CO_REQUIRE_OK(co_await repo.GetUserByLogin(ctx, "Steve"));
    CO_REQUIRE_OK(co_await repo.GetAllUsers(ctx));
    CO_REQUIRE_OK(co_await repo.UpdateUserRole(ctx, steve->ID, "admin"));
    CO_REQUIRE_OK(co_await repo.GetUserByID(ctx, steve->ID));
    // Read last, when each of the calls above has prepared its statements.
    prepared = co_await accountstest::PreparedStatements(pool);
  });
  EXPECT_EQ(prepared, expected);
}

TEST_F(UserRepo, UserReads) {
  std::int64_t id = db().InsertUser("Steve", "steve@example.com", "hash-1", "admin", true,
                                    "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // A second user makes sure that a read selects the right row and not merely the only one.
  db().InsertUser("Alex", "alex@example.com", "hash-2");
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    // Applies to the reads by login and by id, which fill the whole user including both
    // timestamps.
    auto full = [&](const models::User& u) {
      EXPECT_EQ(u.ID, id);
      EXPECT_EQ(u.UUID, uuidOf("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
      EXPECT_EQ(u.Username, "Steve");
      EXPECT_EQ(u.Email, "steve@example.com");
      EXPECT_EQ(u.PasswordHash, "hash-1");
      EXPECT_EQ(u.Role, "admin");
      EXPECT_FALSE(u.CreatedAt.IsZero());
      EXPECT_FALSE(u.UpdatedAt.IsZero());
    };
    // The login may be the username or the e-mail; both must lead to the same user.
    for (std::string login : {"Steve", "steve@example.com"}) {
      auto u = co_await repo.GetUserByLogin(ctx, login);
      CO_REQUIRE_OK(u);
      full(*u);
    }
    auto byId = co_await repo.GetUserByID(ctx, id);
    CO_REQUIRE_OK(byId);
    full(*byId);

    auto byName = co_await repo.GetUserByUsername(ctx, "Steve");
    CO_REQUIRE_OK(byName);
    EXPECT_EQ(byName->ID, id);
    EXPECT_EQ(byName->UUID, uuidOf("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    EXPECT_EQ(byName->PasswordHash, "hash-1");
    EXPECT_EQ(byName->Role, "admin");
    // This statement does not select the timestamps, so they keep their zero value, unlike in the
    // reads above.
    EXPECT_TRUE(byName->CreatedAt.IsZero());
    EXPECT_TRUE(byName->UpdatedAt.IsZero());

    // Not found: a case variant, an e-mail for GetUserByUsername, an unknown id.
    for (std::string login : {"steve", "STEVE@example.com", ""}) {
      auto u = co_await repo.GetUserByLogin(ctx, login);
      // The && keeps error() from being read when a user was found after all; the expectation then
      // simply fails.
      EXPECT_TRUE(!u && base::Is(u.error(), ErrUserNotFound)) << login;
    }
    auto email = co_await repo.GetUserByUsername(ctx, "steve@example.com");
    EXPECT_TRUE(!email && base::Is(email.error(), ErrUserNotFound));
    auto none = co_await repo.GetUserByID(ctx, id + 100);
    CO_REQUIRE(!none);
    EXPECT_TRUE(base::Is(none.error(), ErrUserNotFound));
    EXPECT_EQ(none.error().Text(), "user not found");
  });
}

TEST_F(UserRepo, GetAllUsersInIdOrderWithoutHashes) {
  Run([&](UserRepository& repo) -> awaitable<void> {
    // An empty table is a success with an empty list, not ErrUserNotFound.
    auto empty = co_await repo.GetAllUsers(base::Context::Background());
    CO_REQUIRE_OK(empty);
    EXPECT_TRUE(empty->empty());
  });
  std::vector<std::int64_t> ids;
  // The insertion order is not alphabetical, so sorting by name would give Alex, Mia, Zed and be
  // noticed.
  for (std::string name : {"Zed", "Alex", "Mia"})
    ids.push_back(db().InsertUser(name, name + "@example.com", "secret-hash",
                                  name == "Mia" ? "admin" : "user"));
  // A later row with a lower username must still come after the others.
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto all = co_await repo.GetAllUsers(base::Context::Background());
    CO_REQUIRE_OK(all);
    // Checked before the loop and the index 2 below, which rely on three entries in both lists.
    CO_REQUIRE(all->size() == 3u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < all->size(); ++i) {
      const auto& u = (*all)[i];
      EXPECT_EQ(u.ID, ids[i]);
      // The rows hold "secret-hash", but the listing does not select the column, so the hash does
      // not reach the caller.
      EXPECT_EQ(u.PasswordHash, "");
      EXPECT_FALSE(u.CreatedAt.IsZero());
      EXPECT_NE(u.UUID, base::Uuid{});
      names.push_back(u.Username);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Alex", "Mia"}));
    EXPECT_EQ((*all)[2].Role, "admin");
  });
}

TEST_F(UserRepo, UpdatesCountChangedRows) {
  std::int64_t id = db().InsertUser("Steve", "steve@example.com", "h");
  // Alex gets no profile row, which lets a role update and a skin update be told apart: the user
  // exists, the profile does not.
  std::int64_t noProfile = db().InsertUser("Alex", "alex@example.com", "h", "user", false);
  // Moves the timestamp far back so that the change made by UpdateSkinHash can be seen afterwards.
  db().Exec("UPDATE profiles SET updated_at = '2001-01-01T00:00:00Z'");
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    // The same value twice still counts as a change.
    for (int i = 0; i < 2; ++i) {
      CO_REQUIRE_OK(co_await repo.UpdateUserRole(ctx, id, "admin"));
      CO_REQUIRE_OK(co_await repo.UpdateSkinHash(ctx, id, "abc123"));
    }
    // An empty role is accepted and stored; the repository does not check role names here.
    CO_REQUIRE_OK(co_await repo.UpdateUserRole(ctx, id, ""));
    // The sum of two positive ids is greater than either, so it belongs to neither user: ids 1 and
    // 2 give 3.
    auto role = co_await repo.UpdateUserRole(ctx, id + noProfile, "admin");
    EXPECT_TRUE(!role && base::Is(role.error(), ErrUserNotFound));
    // The user exists, but the update goes to profiles, where it matches no row, and that counts
    // as not found.
    auto skin = co_await repo.UpdateSkinHash(ctx, noProfile, "abc123");
    EXPECT_TRUE(!skin && base::Is(skin.error(), ErrUserNotFound));
  });
  EXPECT_EQ(db().Value("SELECT role FROM users WHERE id = $1", {std::to_string(id)}), "");
  EXPECT_EQ(db().Value("SELECT skin_hash FROM profiles WHERE user_id = $1", {std::to_string(id)}),
            "abc123");
  // No WHERE is needed: only Steve has a profile, and the failed update for Alex did not create
  // one.
  EXPECT_EQ(db().Value("SELECT updated_at > '2001-01-02' FROM profiles"), "t");
  EXPECT_EQ(db().Value("SELECT count(*) FROM profiles WHERE skin_hash IS NOT NULL"), "1");
}

TEST_F(UserRepo, ProfileByUUID) {
  const std::string steveUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string alexUuid = "16fd2706-8baf-433b-82eb-8c7fada847da";
  std::int64_t steve = db().InsertUser("Steve", "steve@example.com", "h", "user", true, steveUuid);
  db().InsertUser("Alex", "alex@example.com", "h", "user", false, alexUuid);
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    auto p = co_await repo.GetProfileByUUID(ctx, uuidOf(steveUuid));
    CO_REQUIRE_OK(p);
    EXPECT_EQ(p->first.ID, steve);
    EXPECT_EQ(p->first.Username, "Steve");
    EXPECT_EQ(p->first.UUID, uuidOf(steveUuid));
    // The profile query does not select the e-mail, so the field stays empty although the user has
    // one.
    EXPECT_EQ(p->first.Email, "");
    // Both columns are NULL at this point and read as empty strings.
    EXPECT_EQ(p->second.SkinHash, "");
    EXPECT_EQ(p->second.CapeHash, "");

    // A player without a profile row is not found, like an unknown one.
    for (const auto& u : {alexUuid, std::string("00000000-0000-4000-8000-000000000000")}) {
      auto missing = co_await repo.GetProfileByUUID(ctx, uuidOf(u));
      EXPECT_TRUE(!missing && base::Is(missing.error(), ErrUserNotFound)) << u;
    }
  });
  // The cape is now an empty string instead of NULL; both read the same, so callers cannot tell
  // them apart.
  db().Exec("UPDATE profiles SET skin_hash = 'skin', cape_hash = ''");
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto p = co_await repo.GetProfileByUUID(base::Context::Background(), uuidOf(steveUuid));
    CO_REQUIRE_OK(p);
    EXPECT_EQ(p->second.SkinHash, "skin");
    EXPECT_EQ(p->second.CapeHash, "");
  });
}

TEST_F(UserRepo, AccessTokensBelongToOnePlayer) {
  const std::string steveUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string alexUuid = "16fd2706-8baf-433b-82eb-8c7fada847da";
  std::int64_t steve = db().InsertUser("Steve", "steve@example.com", "h", "user", true, steveUuid);
  db().InsertUser("Alex", "alex@example.com", "h", "user", true, alexUuid);
  Run([&](UserRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await repo.CreateAccessToken(ctx, steve, "token-1", ""));
    CO_REQUIRE_OK(co_await repo.CreateAccessToken(ctx, steve, "token-2", "client"));
    CO_REQUIRE_OK(co_await repo.ValidateAccessToken(ctx, "token-1", uuidOf(steveUuid)));
    // The token exists but belongs to Steve. It must fail for Alex with the same error as an
    // unknown token.
    auto other = co_await repo.ValidateAccessToken(ctx, "token-1", uuidOf(alexUuid));
    CO_REQUIRE(!other);
    EXPECT_TRUE(base::Is(other.error(), ErrTokenNotFound));
    EXPECT_EQ(other.error().Text(), "access token not found or invalid");
    auto unknown = co_await repo.ValidateAccessToken(ctx, "token-3", uuidOf(steveUuid));
    EXPECT_TRUE(!unknown && base::Is(unknown.error(), ErrTokenNotFound));
    // A user id without a row fails at the foreign key and is passed up as it is.
    auto orphan = co_await repo.CreateAccessToken(ctx, steve + 1000, "token-4", "");
    CO_REQUIRE(!orphan);
    EXPECT_EQ(pg::SqlState(orphan.error()), pg::ForeignKeyViolation);
  });
  // Ordering by id gives the order of creation. The first cell is an empty string and not NULL,
  // and the refused token-4 left no row.
  EXPECT_EQ(db().Query("SELECT client_token FROM access_tokens ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{{""}, {"client"}}));
}

TEST_F(UserRepo, OtherFailuresPassUnchanged) {
  db().InsertUser("Steve", "steve@example.com", "h");
  Run([&](UserRepository& repo) -> awaitable<void> {
    // With a cancelled context each call fails before it can learn anything about the data, so
    // reporting "not found" would mislead the caller.
    auto ctx = base::Context::WithCancel();
    ctx.Cancel();
    auto u = co_await repo.GetUserByLogin(ctx, "Steve");
    CO_REQUIRE(!u);
    EXPECT_TRUE(base::Is(u.error(), pg::ErrCanceled));
    EXPECT_FALSE(base::Is(u.error(), ErrUserNotFound));
    auto all = co_await repo.GetAllUsers(ctx);
    EXPECT_TRUE(!all && base::Is(all.error(), pg::ErrCanceled));
    auto role = co_await repo.UpdateUserRole(ctx, 1, "admin");
    EXPECT_TRUE(!role && base::Is(role.error(), pg::ErrCanceled));
    // Checks only that the failure is not turned into ErrTokenNotFound, which would make a
    // cancelled check look like an invalid token.
    auto token = co_await repo.ValidateAccessToken(ctx, "t", base::Uuid{});
    EXPECT_TRUE(!token && !base::Is(token.error(), ErrTokenNotFound));
  });
  // The cancelled role update must not have reached the table.
  EXPECT_EQ(db().Value("SELECT role FROM users"), "user");
}

}  // namespace
