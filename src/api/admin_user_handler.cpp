/*
 * Turns the administrators' user requests into calls on the user service and writes the answers.
 * Each handler is a coroutine that stops at the first failure, answering it through Respond with
 * an error table, so the success answer is written last. An id in the path goes through
 * ParseIDParam, which reports no error: bad text becomes 0 and still reaches the service as an id.
 */
#include "api/admin_user_handler.h"

#include <limits>

#include "api/errors.h"
#include "api/request_body.h"
#include "lib/json/encode.h"
#include "models/user.h"

namespace api {

namespace {

const ErrorTable& listErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to get users")};
  return table;
}

const ErrorTable& roleErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to update role")};
  return table;
}

}  // namespace

std::int64_t ParseIDParam(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  bool saturated = false;
  // Once saturated, the loop still reads the remaining characters, so a long number with a letter
  // at its end gives 0 and not the limit.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (saturated) continue;
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // digit 8 passes and gives exactly min; digit 9 makes the bound -922337203685477579, so v is
    // below it and saturates.
    if (v < (min + digit) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - digit;
  }
  if (saturated) return negative ? min : max;
  if (negative) return v;
  // An unsigned 9223372036854775808 ends as min, which has no positive counterpart, so it is held
  // to max.
  return v == min ? max : -v;
}

boost::asio::awaitable<void> AdminUserHandler::GetAllUsers(http::ResponseWriter& w,
                                                           http::Request& r) const {
  auto users = co_await Service.ListUsers(r.Ctx());
  if (!users) {
    Respond(w, listErrors(), users.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*users, json::NullWhenEmpty), false);
}

boost::asio::awaitable<void> AdminUserHandler::UpdateUserRole(http::ResponseWriter& w,
                                                              http::Request& r) const {
  const std::int64_t id = ParseIDParam(r.Param("id"));
  auto req = co_await DecodeBody<RoleChangeRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  auto updated = co_await Service.UpdateUserRole(r.Ctx(), id, req->Role);
  if (!updated) {
    Respond(w, roleErrors(), updated.error());
    co_return;
  }
  w.WriteHeader(200);
}

}  // namespace api
