/*
 * Compares the JSON text written for the fixture records and for plain values with literal
 * strings, so member order, spacing and escapes all count. A test fills a record and encodes it
 * with json::Encode; the record's FieldsOf table in records.h decides which members appear, under
 * which key and in what order. EncodeList does the same for a bare list, and EncodeTo appends to a
 * string the caller owns. Two tests also read the output back, one through json::DecodeWhole and
 * one through Boost.JSON's own parser.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <limits>

#include "records.h"

namespace {

using namespace std::chrono;

const base::Nanos noon = sys_days{2024y / March / 5} + 12h;

// Dereferences the parse result directly, so the text passed in must be a well-formed UUID.
base::Uuid uuid(std::string_view text) { return *base::Uuid::Parse(text); }

TEST(Encode, RecordMembersInTableOrderWithoutNeverFields) {
  fixture::Account a;
  // ID and PasswordHash are filled in on purpose: the Account table has no entry for them, so
  // neither may show up in the expected text.
  a.ID = 7;
  a.UUID = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  a.Username = "steve";
  a.Email = "steve@example.org";
  a.PasswordHash = "$2a$12$secret";
  a.Role = "user";
  // Half a second prints as ".5", without trailing zeros.
  a.CreatedAt = base::Timestamp::Utc(noon + 500ms);
  // The same instant as noon but with an offset of 7200 seconds, so the text shows local time:
  // 12:00 UTC becomes 14:00:00+02:00.
  a.UpdatedAt = base::Timestamp{base::Timestamp::Utc(noon).UnixSeconds, 0, 2 * 3600};
  EXPECT_EQ(json::Encode(a),
            R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"steve",)"
            R"("email":"steve@example.org","role":"user","created_at":"2024-03-05T12:00:00.5Z",)"
            R"("updated_at":"2024-03-05T14:00:00+02:00"})");
}

// Neither member carries OmitEmpty, so a default timestamp and a default UUID are still written,
// as year one and as all zeros.
TEST(Encode, UnsetTimestampIsYearOne) {
  fixture::Account a;
  std::string out = json::Encode(a);
  EXPECT_NE(out.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("uuid":"00000000-0000-0000-0000-000000000000")"), std::string::npos);
}

TEST(Encode, OptionalsAreNullOrTheirValue) {
  fixture::Server s;
  s.ID = 3;
  s.Name = "Survival";
  s.Address = "mc.example.org:25565";
  s.IsEnabled = true;
  // Has a value but no entry in the Server table, so it stays out of both expected texts.
  s.StatusJSON = R"({"players":{}})";
  EXPECT_EQ(json::Encode(s),
            R"({"id":3,"name":"Survival","address":"mc.example.org:25565","is_enabled":true,)"
            R"("last_polled_at":null,"motd":null,"player_count":null,"max_players":null,)"
            R"("version_name":null,"ping_proxy_server":null})");

  s.LastPolledAt = base::Timestamp::Utc(noon);
  s.Motd = "A <b>&</b> world\xe2\x80\xa8";
  // Zero in an engaged optional is a value: it must print as 0, not as null.
  s.PlayerCount = 0;
  s.MaxPlayers = 20;
  s.VersionName = "1.20.1";
  s.PingBackendServer = 42;
  s.IsEnabled = false;
  EXPECT_EQ(json::Encode(s),
            R"({"id":3,"name":"Survival","address":"mc.example.org:25565","is_enabled":false,)"
            R"("last_polled_at":"2024-03-05T12:00:00Z",)"
            R"("motd":"A \u003cb\u003e\u0026\u003c/b\u003e world\u2028","player_count":0,)"
            R"("max_players":20,"version_name":"1.20.1","ping_proxy_server":42})");
}

TEST(Encode, OmitEmptyLeavesMembersOut) {
  fixture::Skin p;
  p.CreatedAt = base::Timestamp::Utc(noon);
  // Both hashes are empty and left out, so the first member written is the last one of the table
  // and no stray comma may precede it.
  EXPECT_EQ(json::Encode(p), R"({"created_at":"2024-03-05T12:00:00Z"})");
  p.CapeHash = "c0ffee";
  EXPECT_EQ(json::Encode(p), R"({"cape_hash":"c0ffee","created_at":"2024-03-05T12:00:00Z"})");
  p.SkinHash = "abc";
  EXPECT_EQ(json::Encode(p),
            R"({"skin_hash":"abc","cape_hash":"c0ffee","created_at":"2024-03-05T12:00:00Z"})");

  fixture::Textures t;
  EXPECT_EQ(json::Encode(t), "{}");
  // An optional without a value counts as empty for OmitEmpty; once set, its record is written in
  // place, with no wrapper.
  t.CAPE = fixture::TextureInfo{"http://x/files/textures/c"};
  EXPECT_EQ(json::Encode(t), R"({"CAPE":{"url":"http://x/files/textures/c"}})");
  // Set after CAPE yet written before it, because the order comes from the table and not from the
  // assignments.
  t.SKIN = fixture::TextureInfo{"http://x/files/textures/s"};
  EXPECT_EQ(
      json::Encode(t),
      R"({"SKIN":{"url":"http://x/files/textures/s"},"CAPE":{"url":"http://x/files/textures/c"}})");
}

TEST(Encode, NestedRecordsAndLists) {
  fixture::LoginAnswer a;
  // User is still unset here, and its OmitEmpty flag keeps the key out of the first text.
  a.AccessToken = "tok";
  a.AvailableProfiles = {{"0f8fad5bd9cb469fa16570867728950e", "steve"}};
  EXPECT_EQ(json::Encode(a),
            R"({"accessToken":"tok","availableProfiles":[{"id":"0f8fad5bd9cb469fa16570867728950e",)"
            R"("name":"steve"}]})");
  a.User = fixture::UserProperty{"0f8fad5b-d9cb-469f-a165-70867728950e", {}};
  a.AvailableProfiles.clear();
  // A list without the NullWhenEmpty flag stays [] when empty.
  EXPECT_EQ(json::Encode(a),
            R"({"accessToken":"tok","availableProfiles":[],)"
            R"("user":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","properties":[]}})");
}

TEST(Encode, AbsentListsAsNull) {
  std::vector<fixture::ProfileInfo> none;
  // The flag affects only an empty list; the two-element list below is written the same with it.
  EXPECT_EQ(json::EncodeList(none, json::NullWhenEmpty), "null");
  EXPECT_EQ(json::EncodeList(none), "[]");
  std::vector<fixture::ProfileInfo> two = {{"a", "x"}, {"b", "y"}};
  EXPECT_EQ(json::EncodeList(two, json::NullWhenEmpty),
            R"([{"id":"a","name":"x"},{"id":"b","name":"y"}])");

  // A default Listing shows the contrast within one record: names has NullWhenEmpty and gives
  // null, tags has no flag and gives [], an empty map gives {} and a default JSON value gives
  // null.
  fixture::Listing l;
  EXPECT_EQ(json::Encode(l),
            R"({"names":null,"tags":[],"small":0,"big":0,"ratio":0,"labels":{},"extra":null})");
}

TEST(Encode, NumbersMapsAndJsonValues) {
  fixture::Listing l;
  l.Names = {"a<b"};
  l.Small = std::numeric_limits<std::int32_t>::min();
  l.Big = std::numeric_limits<std::uint64_t>::max();
  l.Ratio = 0.25;
  // std::map sorts its keys, so "a" is written before "z" although it is listed second here.
  l.Labels = {{"z", "last"}, {"a", "first"}};
  // The nested value follows the same rules as the record: its strings are escaped too, 1e21 is a
  // double and prints as 1e+21, and 18446744073709551615, the largest unsigned 64-bit integer,
  // keeps all its digits.
  l.Extra =
      boost::json::parse(R"({"k":[1,-2,2.5,1e21,18446744073709551615,true,null,"<&>"],"e":{}})");
  EXPECT_EQ(
      json::Encode(l),
      R"({"names":["a\u003cb"],"tags":[],"small":-2147483648,"big":18446744073709551615,)"
      R"("ratio":0.25,"labels":{"a":"first","z":"last"},)"
      R"("extra":{"k":[1,-2,2.5,1e+21,18446744073709551615,true,null,"\u003c\u0026\u003e"],"e":{}}})");
}

TEST(Encode, TopLevelValues) {
  EXPECT_EQ(json::Encode(std::string("a\"b")), R"("a\"b")");
  EXPECT_EQ(json::Encode("lit"), R"("lit")");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal that
  // could then be negated.
  EXPECT_EQ(json::Encode(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(json::Encode(true), "true");
  EXPECT_EQ(json::Encode(std::optional<int>{}), "null");
  EXPECT_EQ(json::Encode(std::vector<int>{1, 2, 3}), "[1,2,3]");
  std::string out = "prefix:";
  json::EncodeTo(out, fixture::TextureInfo{"u"});
  EXPECT_EQ(out, R"(prefix:{"url":"u"})");
}

TEST(Encode, OwnCodecsAndEmptyRecords) {
  fixture::Theme t;
  // Two hex digits per channel: 255, 0, 16 gives ff, 00, 10. Bg is still all zero, which
  // Codec<Color>::IsEmpty reports as empty, so OmitEmpty drops it.
  t.Fg = {255, 0, 16};
  EXPECT_EQ(json::Encode(t), R"({"fg":"#ff0010"})");
  // One nonzero channel is enough to make the color non-empty and bring the key back.
  t.Bg = {0, 0, 1};
  EXPECT_EQ(json::Encode(t), R"({"fg":"#ff0010","bg":"#000001"})");
  EXPECT_EQ(json::Encode(fixture::Nothing{}), "{}");
}

// A table made of another's: the fields in the order of the pieces, read back the same way.
TEST(Encode, ConcatenatedTablesKeepTheOrderOfTheirPieces) {
  fixture::ListedAccount a;
  a.ID = 7;
  a.Username = "steve";
  a.Role = "user";
  a.Online = true;
  a.CreatedAt = base::Timestamp::Utc(noon);
  a.UpdatedAt = a.CreatedAt;
  const std::string text = json::Encode(a);
  EXPECT_EQ(text, R"({"id":7,"uuid":"00000000-0000-0000-0000-000000000000","username":"steve",)"
                  R"("email":"","role":"user","created_at":"2024-03-05T12:00:00Z",)"
                  R"("updated_at":"2024-03-05T12:00:00Z","online":true})");
  // The id entry points at a member of the base struct, so this also shows that such a pointer can
  // be read into the derived record.
  auto back = json::DecodeWhole<fixture::ListedAccount>(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ID, 7);
  EXPECT_EQ(back->Username, "steve");
  EXPECT_TRUE(back->Online);
}

TEST(Encode, OutputReadsBackAsTheSameValue) {
  fixture::Server s;
  // The explicit length of 25 counts the bytes of the literal. The lone \xff is not valid UTF-8,
  // so it is the one byte that returns changed, as the three bytes of U+FFFD.
  s.Name = std::string("ctl\x01\x1f quote\" back\\ \xff tab\t", 25);
  s.Motd = "\xe2\x80\xa9 é😀";
  boost::json::value v = boost::json::parse(json::Encode(s));
  EXPECT_EQ(v.at("name").as_string(), "ctl\x01\x1f quote\" back\\ \xef\xbf\xbd tab\t");
  EXPECT_EQ(v.at("motd").as_string(), "\xe2\x80\xa9 é😀");
}

}  // namespace
