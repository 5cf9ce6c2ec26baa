/*
 * Turns the JSON text of a server's status into a StatusDocument in one pass over the parsed tree.
 * DecodeStatus checks the size, parses, then hands each top-level key it knows to a decoder; the
 * players and version helpers write straight into the result being built. The first error ends the
 * work and the partly filled result is dropped, so a caller gets a whole document or an error.
 */
#include "lib/mcping/status.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "lib/mcping/json_fields.h"

namespace mcping {

namespace json = boost::json;
using detail::KeyIs;

namespace {

// Component trees recurse in decoding, rendering and destruction; this bounds the stack they use
// (two levels per nested component) while leaving room for any real description.
constexpr std::size_t maxJsonDepth = 512;

base::Result<void> decodePlayers(const json::value& v, StatusDocument::PlayersInfo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(detail::TypeError("players", "object", v));
  for (const auto& m : v.get_object()) {
    base::Result<void> r;
    if (KeyIs(m.key(), "max"))
      r = detail::ReadInt64("players.max", m.value(), out.Max);
    else if (KeyIs(m.key(), "online"))
      r = detail::ReadInt64("players.online", m.value(), out.Online);
    // A key that matches neither name leaves r at its default, which is success, so the loop moves
    // on.
    if (!r) return r;
  }
  return {};
}

base::Result<void> decodeVersion(const json::value& v, StatusDocument::VersionInfo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(detail::TypeError("version", "object", v));
  for (const auto& m : v.get_object()) {
    base::Result<void> r;
    if (KeyIs(m.key(), "name"))
      r = detail::ReadString("version.name", m.value(), out.Name);
    else if (KeyIs(m.key(), "protocol"))
      r = detail::ReadInt64("version.protocol", m.value(), out.Protocol);
    if (!r) return r;
  }
  return {};
}

}  // namespace

base::Result<StatusDocument> DecodeStatus(std::string_view text) {
  if (text.size() > MaxStatusBytes)
    return base::Fail(fmt::format("status document of {} bytes is over the limit of {} bytes",
                                  text.size(), MaxStatusBytes));
  json::parse_options options;
  options.max_depth = maxJsonDepth;
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec, {}, options);
  // This has to come before the null test below: a failed parse also leaves doc null, and would
  // otherwise pass for an empty status.
  if (ec) return base::Fail(ec.message());

  StatusDocument out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Fail(detail::TypeError("status", "object", doc));
  for (const auto& m : doc.get_object()) {
    if (KeyIs(m.key(), "description")) {
      // Unlike other keys, a null description is not a component and fails.
      auto c = DecodeChatComponent(m.value());
      if (!c) return base::Fail(base::Wrap("description", c.error()));
      out.Description = std::move(*c);
    } else if (KeyIs(m.key(), "players")) {
      // The helper hands full names such as players.max to its readers, so no prefix is added here
      // as it is for the description.
      if (auto r = decodePlayers(m.value(), out.Players); !r) return base::Fail(r.error());
    } else if (KeyIs(m.key(), "version")) {
      if (auto r = decodeVersion(m.value(), out.Version); !r) return base::Fail(r.error());
    }
  }
  return out;
}

}  // namespace mcping
