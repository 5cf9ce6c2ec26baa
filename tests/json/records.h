/*
 * Declares plain structs and, for each except Color, a json::FieldsOf table that pairs JSON keys
 * with member pointers. The tables drive the encoder and decoder: their order is the order of the
 * output, a flag such as OmitEmpty or NullWhenEmpty changes how an empty member is written, and a
 * member without an entry is not written. Color has a json::Codec of its own instead. The
 * specializations stand next to the types because they must be declared before code that encodes
 * or decodes a record first uses them.
 */
#pragma once

// Records shaped like the ones the system sends and reads, for the encoder and decoder tests.

#include <fmt/format.h>
#include <boost/json/value.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/base/uuid.h"
#include "lib/json/json.h"

namespace fixture {

// ID and PasswordHash have no entry in this record's table; ListedAccount adds the ID back, but
// the hash stays out there too.
struct Account {
  std::int64_t ID = 0;
  base::Uuid UUID;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  std::string Role;
  base::Timestamp CreatedAt;
  base::Timestamp UpdatedAt;
};

// The optionals tell "no value" from zero or an empty string: without a value they are written as
// null, since their entries carry no flag. StatusJSON has no entry at all.
struct Server {
  std::int64_t ID = 0;
  std::string Name;
  std::string Address;
  bool IsEnabled = false;
  std::optional<std::string> StatusJSON;
  std::optional<base::Timestamp> LastPolledAt;
  std::optional<std::string> Motd;
  std::optional<std::int64_t> PlayerCount;
  std::optional<std::int64_t> MaxPlayers;
  std::optional<std::string> VersionName;
  std::optional<std::int64_t> PingBackendServer;
};

// An account with its row id first and one more member after the account's own: a record whose
// table is made of another's (json::Concat).
struct ListedAccount : Account {
  // The only member that is not inherited; its entry comes last in the joined table.
  bool Online = false;
};

// An empty string stands for "no hash", and such a hash is left out of the output, while CreatedAt
// is written even when unset.
struct Skin {
  std::string SkinHash;
  std::string CapeHash;
  base::Timestamp CreatedAt;
};

struct TextureInfo {
  std::string URL;
};
// Each texture is optional and its key disappears when unset, so a record with neither is written
// as {}.
struct Textures {
  std::optional<TextureInfo> SKIN;
  std::optional<TextureInfo> CAPE;
};

struct ProfileInfo {
  std::string ID;
  std::string Name;
};
struct UserProperty {
  std::string ID;
  // Raw JSON values, so the elements need no table of their own; an empty list is written as [].
  std::vector<boost::json::value> Properties;
};
// Puts records inside a list and inside an optional, to show that the tables of nested types are
// followed in turn.
struct LoginAnswer {
  std::string AccessToken;
  std::vector<ProfileInfo> AvailableProfiles;
  std::optional<UserProperty> User;
};

struct Listing {
  std::vector<std::string> Names;  // absent list: null
  std::vector<std::string> Tags;   // always a list
  std::int32_t Small = 0;
  std::uint64_t Big = 0;
  double Ratio = 0;
  // Sorted by key, which makes the output independent of the order of insertion.
  std::map<std::string, std::string> Labels;
  // Null by default, and written as such.
  boost::json::value Extra;
};

struct Agent {
  std::string Name;
  std::int64_t Version = 0;
};
struct LoginRequest {
  // Qualified: an unqualified type name may not be reused as the member's name.
  fixture::Agent Agent;
  std::string Username;
  std::string Password;
  std::string ClientToken;
};

// Two keys that differ only in letter case: an exact match must pick the right one.
struct TwoNames {
  // Filled from the key "name", while Upper belongs to "Name".
  std::string Lower;
  std::string Upper;
};

struct ModFile {
  std::int64_t ProjectID = 0;
  std::int64_t FileID = 0;
  bool Required = false;
};
// Gathers many member kinds in one record: a list of records, a list of strings, a map, an
// optional, integers of several widths, both floating-point types, a flag, a timestamp, a UUID and
// raw JSON.
struct PackIndex {
  std::vector<ModFile> Files;
  std::vector<std::string> Downloads;
  std::map<std::string, std::string> Dependencies;
  std::optional<std::int64_t> Count;
  // Narrower than the 64-bit integers that Boost.JSON stores, as is Unsigned below, so not every
  // parsed integer fits.
  std::int32_t Small = 0;
  std::uint32_t Unsigned = 0;
  double Ratio = 0;
  // A float next to the double above, because a parsed JSON fraction is held as a double and has
  // to be narrowed for this member.
  float Single = 0;
  bool Flag = false;
  base::Timestamp At;
  base::Uuid Id;
  boost::json::value Raw;
  // Can hold only an object, whereas Raw can hold a JSON value of any kind.
  boost::json::object Obj;
};

// A type with a JSON form of its own: "#rrggbb".
struct Color {
  std::uint8_t R = 0, G = 0, B = 0;
};
struct Theme {
  Color Fg;
  Color Bg;
};

// No members and an empty table: the encoder must still write the braces, {}.
struct Nothing {};

}  // namespace fixture

// Replaces the table lookup for Color: Encode writes the text, Decode reads it, and IsEmpty
// answers whether OmitEmpty should drop the member.
template <>
struct json::Codec<fixture::Color> {
  // Appends to out and writes the surrounding quotes itself. The 02 pads with a zero, so the text
  // keeps its seven characters: {0, 0, 1} gives "#000001".
  static void Encode(std::string& out, const fixture::Color& c) {
    out += fmt::format("\"#{:02x}{:02x}{:02x}\"", c.R, c.G, c.B);
  }
  static base::Result<void> Decode(const boost::json::value& v, fixture::Color& c) {
    // Null counts as success and leaves the color as it was.
    if (v.is_null()) return {};
    // sscanf's %x stores into unsigned int, so the channels cannot be read straight into the 8-bit
    // members.
    unsigned r, g, b;
    // The order matters: get_string may only be called once the value is known to be a string. The
    // length test is needed as well, since sscanf stops after the third number and would accept
    // "#ff0010zz". Only when all three numbers were read are r, g and b set.
    if (!v.is_string() || v.get_string().size() != 7 ||
        std::sscanf(v.get_string().c_str(), "#%2x%2x%2x", &r, &g, &b) != 3)
      return base::Fail("json: not a color");
    // Reached only after a full match, so a failure leaves c unchanged. "#ff0010" gives 255, 0,
    // 16.
    c = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
    return {};
  }
  // Black is the empty color. With OmitEmpty a black member is therefore written like one that was
  // never set.
  static bool IsEmpty(const fixture::Color& c) { return c.R == 0 && c.G == 0 && c.B == 0; }
};

// Only bg may be dropped; a black fg is still written as "#000000".
template <>
inline constexpr auto json::FieldsOf<fixture::Theme> =
    json::Fields(json::Field("fg", &fixture::Theme::Fg),
                 json::Field("bg", &fixture::Theme::Bg, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<fixture::Nothing> = json::Fields();

// The table, not the struct, decides what becomes visible: adding an entry here also adds the
// member to ListedAccount, whose table includes this one.
template <>
inline constexpr auto json::FieldsOf<fixture::Account> = json::Fields(
    json::Field("uuid", &fixture::Account::UUID),
    json::Field("username", &fixture::Account::Username),
    json::Field("email", &fixture::Account::Email), json::Field("role", &fixture::Account::Role),
    json::Field("created_at", &fixture::Account::CreatedAt),
    json::Field("updated_at", &fixture::Account::UpdatedAt));

// Concat joins two tables at a time, hence the nesting: id, then the six entries of Account, then
// online. The Account table has to be defined above, because its value is used here at compile
// time.
template <>
inline constexpr auto json::FieldsOf<fixture::ListedAccount> = json::Concat(
    json::Fields(json::Field("id", &fixture::Account::ID)),
    json::Concat(json::FieldsOf<fixture::Account>,
                 json::Fields(json::Field("online", &fixture::ListedAccount::Online))));

// The key of the last entry, ping_proxy_server, differs from its member's name, PingBackendServer;
// a key is just the string given here.
template <>
inline constexpr auto json::FieldsOf<fixture::Server> = json::Fields(
    json::Field("id", &fixture::Server::ID), json::Field("name", &fixture::Server::Name),
    json::Field("address", &fixture::Server::Address),
    json::Field("is_enabled", &fixture::Server::IsEnabled),
    json::Field("last_polled_at", &fixture::Server::LastPolledAt),
    json::Field("motd", &fixture::Server::Motd),
    json::Field("player_count", &fixture::Server::PlayerCount),
    json::Field("max_players", &fixture::Server::MaxPlayers),
    json::Field("version_name", &fixture::Server::VersionName),
    json::Field("ping_proxy_server", &fixture::Server::PingBackendServer));

// created_at has no flag, so even a record without hashes is never written as {}.
template <>
inline constexpr auto json::FieldsOf<fixture::Skin> =
    json::Fields(json::Field("skin_hash", &fixture::Skin::SkinHash, json::OmitEmpty),
                 json::Field("cape_hash", &fixture::Skin::CapeHash, json::OmitEmpty),
                 json::Field("created_at", &fixture::Skin::CreatedAt));

template <>
inline constexpr auto json::FieldsOf<fixture::TextureInfo> =
    json::Fields(json::Field("url", &fixture::TextureInfo::URL));
// The keys are upper case, and SKIN comes before CAPE whichever was set first.
template <>
inline constexpr auto json::FieldsOf<fixture::Textures> =
    json::Fields(json::Field("SKIN", &fixture::Textures::SKIN, json::OmitEmpty),
                 json::Field("CAPE", &fixture::Textures::CAPE, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<fixture::ProfileInfo> = json::Fields(
    json::Field("id", &fixture::ProfileInfo::ID), json::Field("name", &fixture::ProfileInfo::Name));
template <>
inline constexpr auto json::FieldsOf<fixture::UserProperty> =
    json::Fields(json::Field("id", &fixture::UserProperty::ID),
                 json::Field("properties", &fixture::UserProperty::Properties));
// The flag on user leaves the key out when unset; without it the text would contain "user":null.
template <>
inline constexpr auto json::FieldsOf<fixture::LoginAnswer> =
    json::Fields(json::Field("accessToken", &fixture::LoginAnswer::AccessToken),
                 json::Field("availableProfiles", &fixture::LoginAnswer::AvailableProfiles),
                 json::Field("user", &fixture::LoginAnswer::User, json::OmitEmpty));

// names and tags have the same type and differ only in the flag, which is what turns an empty list
// into null for the first alone.
template <>
inline constexpr auto json::FieldsOf<fixture::Listing> = json::Fields(
    json::Field("names", &fixture::Listing::Names, json::NullWhenEmpty),
    json::Field("tags", &fixture::Listing::Tags), json::Field("small", &fixture::Listing::Small),
    json::Field("big", &fixture::Listing::Big), json::Field("ratio", &fixture::Listing::Ratio),
    json::Field("labels", &fixture::Listing::Labels),
    json::Field("extra", &fixture::Listing::Extra));

template <>
inline constexpr auto json::FieldsOf<fixture::Agent> = json::Fields(
    json::Field("name", &fixture::Agent::Name), json::Field("version", &fixture::Agent::Version));
template <>
inline constexpr auto json::FieldsOf<fixture::LoginRequest> =
    json::Fields(json::Field("agent", &fixture::LoginRequest::Agent),
                 json::Field("username", &fixture::LoginRequest::Username),
                 json::Field("password", &fixture::LoginRequest::Password),
                 json::Field("clientToken", &fixture::LoginRequest::ClientToken));

// Keys must be kept exactly as spelled: changing the case of either would make the two entries the
// same key.
template <>
inline constexpr auto json::FieldsOf<fixture::TwoNames> = json::Fields(
    json::Field("name", &fixture::TwoNames::Lower), json::Field("Name", &fixture::TwoNames::Upper));

template <>
inline constexpr auto json::FieldsOf<fixture::ModFile> =
    json::Fields(json::Field("projectID", &fixture::ModFile::ProjectID),
                 json::Field("fileID", &fixture::ModFile::FileID),
                 json::Field("required", &fixture::ModFile::Required));
template <>
inline constexpr auto json::FieldsOf<fixture::PackIndex> = json::Fields(
    json::Field("files", &fixture::PackIndex::Files),
    json::Field("downloads", &fixture::PackIndex::Downloads),
    json::Field("dependencies", &fixture::PackIndex::Dependencies),
    json::Field("count", &fixture::PackIndex::Count),
    json::Field("small", &fixture::PackIndex::Small),
    json::Field("unsigned", &fixture::PackIndex::Unsigned),
    json::Field("ratio", &fixture::PackIndex::Ratio),
    json::Field("single", &fixture::PackIndex::Single),
    json::Field("flag", &fixture::PackIndex::Flag), json::Field("at", &fixture::PackIndex::At),
    json::Field("id", &fixture::PackIndex::Id), json::Field("raw", &fixture::PackIndex::Raw),
    json::Field("obj", &fixture::PackIndex::Obj));
