/*
 * Checks a game server's name and address before they go to the repository, the same way for
 * adding and for changing. Each check stops at the first rule broken and returns an error that
 * pairs a text for the administrator with one of two fixed causes. Nothing is written until every
 * value given has passed. Addresses go through the mcping parsers, so what is stored is an address
 * those can split.
 */
#include "core/game_server_service.h"

#include <fmt/format.h>

#include "lib/mcping/address.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The text is what the administrator reads; the cause lets callers recognise the kind of refusal
// whatever the wording.
base::Error nameError(std::string text) {
  return base::Error::WithCause(std::move(text), ErrInvalidServerName);
}

base::Error addressError(std::string text) {
  return base::Error::WithCause(std::move(text), ErrInvalidServerAddress);
}

// The number of characters of valid UTF-8 text, or nullopt for anything else.
std::optional<std::size_t> utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    // The lead byte gives the sequence's length: 0xc3 shifted right by 5 is 0x6, so "é" (0xc3
    // 0xa9) takes two bytes and counts once. A stray continuation byte such as 0xa9 matches no
    // case and gives 0.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    // Must come before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return std::nullopt;
    i += len;
  }
  return n;
}

// Takes an unsigned byte because UTF-8 bytes from 0x80 up would be negative as signed chars and
// count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

base::Result<void> CheckServerName(std::string_view name) {
  bool blank = true;
  for (unsigned char c : name) {
    if (isControl(c))
      return base::Fail(nameError("Server name must not contain control characters"));
    // An empty name never gets here, so it stays blank and is refused below like one of spaces
    // only.
    if (c != ' ') blank = false;
  }
  if (blank) return base::Fail(nameError("Server name is required"));
  // A hundred "é" are 200 bytes but 100 characters, and pass.
  std::size_t length = utf8Length(name).value_or(name.size());
  if (length > MaxServerNameLength)
    return base::Fail(nameError(
        fmt::format("Server name is too long (at most {} characters)", MaxServerNameLength)));
  return {};
}

base::Result<void> CheckServerAddress(std::string_view address) {
  if (address.empty()) return base::Fail(addressError("Server address is required"));
  if (address.size() > MaxServerAddressLength)
    return base::Fail(addressError(
        fmt::format("Server address is too long (at most {} characters)", MaxServerAddressLength)));
  for (unsigned char c : address)
    if (isControl(c) || c == ' ')
      return base::Fail(
          addressError("Server address must not contain blanks or control characters"));
  auto parsed = mcping::ParseAddress(address);
  if (!parsed) return base::Fail(addressError("Invalid server address: " + parsed.error().Text()));
  if (parsed->Host.empty())
    return base::Fail(addressError("Invalid server address: the host is missing"));
  // An empty Port does not tell "host" from "host:", so the last character decides. The address is
  // known not to be empty here.
  bool portWritten = address.back() == ':';
  if (!parsed->Port.empty() || portWritten) {
    if (parsed->Port.empty())
      return base::Fail(addressError("Invalid server address: a colon without a port"));
    auto port = mcping::ParsePortNumber(parsed->Port);
    if (!port) return base::Fail(addressError("Invalid server address: " + port.error().Text()));
    if (*port == 0)
      return base::Fail(addressError("Invalid server address: port 0 cannot be reached"));
  }
  return {};
}

awaitable<base::Result<models::GameServer>> GameServerService::AddServer(
    const base::Context& ctx, const models::GameServerChange& server) const {
  // A missing value becomes an empty view, which the checks refuse as required.
  const std::string_view name = server.Name ? std::string_view(*server.Name) : std::string_view();
  const std::string_view address =
      server.Address ? std::string_view(*server.Address) : std::string_view();
  if (auto r = CheckServerName(name); !r) co_return base::Fail(r.error());
  if (auto r = CheckServerAddress(address); !r) co_return base::Fail(r.error());
  models::GameServer row;
  row.Name = name;
  row.Address = address;
  row.IsEnabled = server.IsEnabled.value_or(true);
  co_return co_await Repo.CreateServer(ctx, row);
}

awaitable<base::Result<models::GameServer>> GameServerService::ChangeServer(
    const base::Context& ctx, std::int64_t id, const models::GameServerChange& change) const {
  // An absent value is left unchecked, but one that is present and empty is refused. Both checks
  // precede the update, so a bad address also keeps a good name from being changed.
  if (change.Name)
    if (auto r = CheckServerName(*change.Name); !r) co_return base::Fail(r.error());
  if (change.Address)
    if (auto r = CheckServerAddress(*change.Address); !r) co_return base::Fail(r.error());
  co_return co_await Repo.UpdateServer(ctx, id, change);
}

}  // namespace core
