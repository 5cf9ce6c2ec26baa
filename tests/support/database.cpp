/*
 * Gives tests PostgreSQL databases of their own on the server named by TEST_PG_URL. FreshDatabase
 * drops and creates the database over one connection, notes its name, then loads the schema over a
 * second connection to the new database. The noted names are shared by the whole program, and the
 * databases are dropped when its static objects are destroyed. Failures reported by libpq become
 * exceptions.
 */
#include "support/database.h"

#include <libpq-fe.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn connect(const std::string& connString) {
  // libpq returns an object even for a failed connection; owning it before the status check means
  // that the throw below still frees it.
  Conn c(PQconnectdb(connString.c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error("test database server: " + std::string(PQerrorMessage(c.get())));
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

void exec(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  auto s = PQresultStatus(r.get());
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
    throw std::runtime_error("test database server: " + std::string(PQerrorMessage(c)));
}

std::string withDatabase(std::string_view url, std::string_view name) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::string(url) + " dbname='" + std::string(name) + "'";
  // The path is replaced and the query kept: with name t1, "/old?x=1" after the host becomes
  // "/t1?x=1". With neither '/' nor '?' there, path is npos, substr takes the whole URL and "/t1"
  // is added.
  std::size_t path = url.find_first_of("/?", scheme + 3);
  std::string out(url.substr(0, path));
  out += '/';
  out += name;
  if (path != std::string_view::npos) {
    std::size_t query = url.find('?', path);
    if (query != std::string_view::npos) out += url.substr(query);
  }
  return out;
}

// Databases made by this program, dropped when it ends.
struct Created {
  std::mutex Mutex;
  std::vector<std::string> Names;
  ~Created() {
    try {
      Conn admin = connect(ServerUrl());
      for (const auto& n : Names)
        exec(admin.get(), "DROP DATABASE IF EXISTS \"" + n + "\" WITH (FORCE)");
    } catch (const std::exception&) {
      // The server may be gone already; the next run drops them before creating.
    }
  }
};

Created& created() {
  static Created c;
  return c;
}

}  // namespace

std::string ServerUrl() {
  const char* url = std::getenv("TEST_PG_URL");
  if (url == nullptr || *url == '\0') throw std::runtime_error("TEST_PG_URL is not set");
  return url;
}

std::string FreshDatabase(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("empty database name");
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      throw std::invalid_argument("database names are lower-case letters, digits and '_'");
  std::string server = ServerUrl();
  std::string quoted = "\"" + std::string(name) + "\"";
  {
    Conn admin = connect(server);
    // Two calls, because PostgreSQL runs the statements of one PQexec string in a single
    // transaction, and neither of these may run inside one. FORCE ends sessions still open on the
    // old database, which would otherwise make the drop fail.
    exec(admin.get(), "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)");
    exec(admin.get(), "CREATE DATABASE " + quoted);
  }
  // Noted before the schema is loaded, so that the database is dropped at the end even when
  // loading fails.
  Created& c = created();
  {
    std::lock_guard lock(c.Mutex);
    c.Names.emplace_back(name);
  }
  std::string connString = withDatabase(server, name);
  std::ifstream file(PROJECT_SOURCE_DIR "/db/schema.sql");
  if (!file) throw std::runtime_error("cannot read db/schema.sql");
  std::stringstream schema;
  schema << file.rdbuf();
  Conn db = connect(connString);
  exec(db.get(), schema.str());
  return connString;
}

// Key and value are added as they stand, so the caller must escape what the form needs, such as
// '&' in a URL or a quote in a keyword string.
std::string WithSetting(std::string_view connString, std::string_view key, std::string_view value) {
  std::string out(connString);
  if (connString.find("://") != std::string_view::npos) {
    out += connString.find('?') == std::string_view::npos ? '?' : '&';
    out += key;
    out += '=';
    out += value;
  } else {
    out += ' ';
    out += key;
    out += "='";
    out += value;
    out += '\'';
  }
  return out;
}

}  // namespace testsupport
