#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Creates the database `name` (lower-case letters, digits and '_') afresh from db/schema.sql on
// the server that TEST_PG_URL names, dropping an older one of that name first, and returns its
// connection string (in the form TEST_PG_URL has). The database is dropped again when the test
// program ends. Throws std::runtime_error when TEST_PG_URL is not set or the server fails.
std::string FreshDatabase(std::string_view name);

// TEST_PG_URL itself (a superuser on the test server); throws when it is not set.
std::string ServerUrl();

// `connString` with one more setting, in its own form: "?key=value" / "&key=value" for a URL,
// " key='value'" for keyword/value strings.
std::string WithSetting(std::string_view connString, std::string_view key, std::string_view value);

}  // namespace testsupport
