/*
 * Checks how JSON becomes typed records. Decode fills a record from a parsed value, DecodeFirst
 * starts from text and reads one value of it, DecodeWhole also looks at what follows that value,
 * and DecodeInto writes over a record that already has contents. The tables pair a body with
 * whether it is accepted and, in some, with the fields expected. The other tests cover error
 * texts, existing contents, fields with their own codec and a round trip through json::Encode.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "records.h"

namespace {

using namespace std::chrono;

// The rules for request bodies, with the login request's shape.
TEST(Decode, RequestBodyRules) {
  struct Case {
    std::string Body;
    bool Ok;
    std::string Username{}, Password{}, ClientToken{}, AgentName{};
    std::int64_t AgentVersion = 0;
  } cases[] = {
      {R"({"agent":{"name":"Minecraft","version":1},"username":"steve","password":"pw","clientToken":"ct"})",
       true, "steve", "pw", "ct", "Minecraft", 1},
      // Keys regardless of letter case.
      {R"({"USERNAME":"a","PassWord":"b","clienttoken":"c","AGENT":{"NAME":"n","Version":2}})",
       true, "a", "b", "c", "n", 2},
      // Escapes in keys are read before matching; "ſ" folds to s.
      {R"({"\u0075sername":"esc","pa\u017Fsword":"long-s"})", true, "esc", "long-s", "", ""},
      // Members in order: a later one overwrites an earlier one, also across letter case.
      {R"({"username":"first","Username":"second"})", true, "second", "", "", ""},
      // Unknown members are ignored, whatever they hold.
      {R"({"unknown":1,"username":"a","extra":{"x":[1,{"y":null}]},"requestUser":true})", true, "a",
       "", "", ""},
      // null and missing members leave fields empty; a null body leaves everything empty.
      {R"({"username":null,"password":"p","agent":null})", true, "", "p", "", ""},
      {"null", true, "", "", "", ""},
      {"{}", true, "", "", "", ""},
      {R"({"agent":{"version":-0}})", true, "", "", "", "", 0},
      {R"({"agent":{"version":9223372036854775807}})", true, "", "", "", "", 9223372036854775807},
      // Wrong JSON types fail.
      {R"({"username":5})", false},
      {R"({"username":true})", false},
      {R"({"username":["a"]})", false},
      {R"({"username":{}})", false},
      {R"({"agent":"Minecraft"})", false},
      {R"({"agent":[]})", false},
      {R"({"agent":{"version":"1"}})", false},
      {R"({"agent":{"version":true}})", false},
      // Integers take no fraction, no exponent and nothing out of range.
      {R"({"agent":{"version":1.5}})", false},
      {R"({"agent":{"version":1.0}})", false},
      {R"({"agent":{"version":1e2}})", false},
      {R"({"agent":{"version":9223372036854775808}})", false},
      {R"({"agent":{"version":-9223372036854775809}})", false},
      // The top value must be an object (or null).
      {"[]", false},
      {R"("steve")", false},
      {"5", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    // parse throws on malformed text, so these rows hold valid JSON and test the decoder's rules
    // alone. It yields several kinds of number: 9223372036854775808 arrives as unsigned and
    // -9223372036854775809 as a double, and the decoder has to refuse both for an int64 field.
    auto v = boost::json::parse(c.Body);
    auto r = json::Decode<fixture::LoginRequest>(v);
    ASSERT_EQ(r.has_value(), c.Ok) << c.Body;
    if (!c.Ok) continue;
    EXPECT_EQ(r->Username, c.Username) << c.Body;
    EXPECT_EQ(r->Password, c.Password) << c.Body;
    EXPECT_EQ(r->ClientToken, c.ClientToken) << c.Body;
    EXPECT_EQ(r->Agent.Name, c.AgentName) << c.Body;
    EXPECT_EQ(r->Agent.Version, c.AgentVersion) << c.Body;
  }
}

TEST(Decode, BodiesAsText) {
  struct Case {
    std::string Body;
    bool Ok;
    std::string Username{};
  } cases[] = {
      {R"({"username":"a"})", true, "a"},
      {" \r\n\t{\"username\":\"a\"}", true, "a"},
      // Only the first value is read: what follows is never looked at.
      {R"({"username":"a"} trailing garbage)", true, "a"},
      {R"({"username":"a"}{"username":"b"})", true, "a"},
      {R"({"username":"a"}])", true, "a"},
      {"null{", true, ""},
      // Empty, blank, malformed and truncated bodies fail.
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"username":"a",})", false},
      {R"({"username":'a'})", false},
      {R"({username:"a"})", false},
      {"nul", false},
      {"\xef\xbb\xbf{}", false},
      // Text with invalid UTF-8 arrives with U+FFFD in place of each bad byte.
      {"{\"username\":\"a\xff"
       "b\"}",
       true,
       "a\xef\xbf\xbd"
       "b"},
      {R"({"username":"\ud83d\ude00"})", true, "😀"},
  };
  for (const auto& c : cases) {
    auto r = json::DecodeFirst<fixture::LoginRequest>(c.Body);
    ASSERT_EQ(r.has_value(), c.Ok) << c.Body;
    if (c.Ok) {
      EXPECT_EQ(r->Username, c.Username) << c.Body;
    }
  }
  // DecodeWhole does look at what follows the value: x fails, while a blank and a newline pass.
  EXPECT_FALSE(json::DecodeWhole<fixture::LoginRequest>(R"({"username":"a"} x)").has_value());
  EXPECT_TRUE(json::DecodeWhole<fixture::LoginRequest>("{\"username\":\"a\"} \n").has_value());
}

TEST(Decode, FailureNamesTheField) {
  // The field is named by its JSON keys, joined with dots from the top record down. The type found
  // is JSON's, the type wanted is the field's.
  auto r = json::DecodeFirst<fixture::LoginRequest>(R"({"agent":{"version":"1"}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into field agent.version of type int64");
  r = json::DecodeFirst<fixture::LoginRequest>(R"({"username":5})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal number into field username of type string");
  // No field has been entered yet, so the message speaks of the value itself.
  r = json::DecodeFirst<fixture::LoginRequest>("[1]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: cannot unmarshal array into value of type object");
}

TEST(Decode, ExactKeyMatchWins) {
  // The record has two fields whose keys differ only in case. Folding alone would send both
  // members to one field, so an exact match has to win whichever member comes first. NAME matches
  // neither exactly and goes to Lower.
  struct Case {
    const char* Body;
    const char* Lower;
    const char* Upper;
  } cases[] = {
      {R"({"name":"l","Name":"u"})", "l", "u"},
      {R"({"Name":"u","name":"l"})", "l", "u"},
      {R"({"NAME":"x"})", "x", ""},  // no exact match: the first key that folds equal
  };
  for (const auto& c : cases) {
    auto r = json::DecodeFirst<fixture::TwoNames>(c.Body);
    ASSERT_TRUE(r.has_value()) << c.Body;
    EXPECT_EQ(r->Lower, c.Lower) << c.Body;
    EXPECT_EQ(r->Upper, c.Upper) << c.Body;
  }
}

TEST(Decode, FieldTypes) {
  // Several rows sit at the edges of a type: 2147483647 is 2^31 - 1 and passes, 2147483648 fails,
  // and 4294967295 is 2^32 - 1. 1e400 is beyond double, while 1e39 is an ordinary double but
  // beyond float, which ends near 3.4e38. Kinds are not converted: 1 is no flag and "1" no number.
  // Times need the T, an offset and a day that exists; a UUID may come without hyphens.
  struct Case {
    const char* Body;
    bool Ok;
  } cases[] = {
      {R"({"files":[{"projectID":1,"fileID":2,"required":true},{"PROJECTID":3}]})", true},
      {R"({"files":{}})", false},
      {R"({"files":[{"fileID":"2"}]})", false},
      {R"({"files":[1]})", false},
      {R"({"downloads":["a",null,"b"]})", true},
      {R"({"downloads":"a"})", false},
      {R"({"downloads":[1]})", false},
      {R"({"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.0"}})", true},
      {R"({"dependencies":{"minecraft":1}})", false},
      {R"({"dependencies":[]})", false},
      {R"({"count":5})", true},
      {R"({"count":"5"})", false},
      {R"({"small":2147483647})", true},
      {R"({"small":-2147483648})", true},
      {R"({"small":2147483648})", false},
      {R"({"unsigned":4294967295})", true},
      {R"({"unsigned":-1})", false},
      {R"({"ratio":1})", true},
      {R"({"ratio":18446744073709551615})", true},
      {R"({"ratio":-2.5e-3})", true},
      {R"({"ratio":1e400})", false},
      {R"({"ratio":"1"})", false},
      {R"({"single":1e39})", false},
      {R"({"single":0.5})", true},
      {R"({"flag":true})", true},
      {R"({"flag":1})", false},
      {R"({"flag":"true"})", false},
      {R"({"at":"2024-03-05T12:00:00.5Z"})", true},
      {R"({"at":"2024-03-05T14:00:00+02:00"})", true},
      {R"({"at":"2024-02-30T12:00:00Z"})", false},
      {R"({"at":"2024-03-05 12:00:00Z"})", false},
      {R"({"at":"2024-03-05T12:00:00"})", false},
      {R"({"at":1709640000})", false},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
      {R"({"id":"0f8fad5bd9cb469fa16570867728950e"})", true},
      {R"({"id":"not-a-uuid"})", false},
      {R"({"id":7})", false},
      {R"({"raw":[1,{"a":"b"}]})", true},
      {R"({"raw":"any"})", true},
      {R"({"obj":{"a":1}})", true},
      {R"({"obj":[]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::DecodeFirst<fixture::PackIndex>(c.Body).has_value(), c.Ok) << c.Body;
}

TEST(Decode, FieldValues) {
  auto r = json::DecodeFirst<fixture::PackIndex>(
      R"({"files":[{"projectID":1,"fileID":2,"required":true},{"PROJECTID":3}],)"
      R"("downloads":["a",null,"b"],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.0"},)"
      R"("count":5,"small":-7,"unsigned":9,"ratio":1,"single":0.5,"flag":true,)"
      R"("at":"2024-03-05T14:00:00.123456789123+02:00","id":"0F8FAD5BD9CB469FA16570867728950E",)"
      R"("raw":[1,{"a":"b"}],"obj":{"k":null}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].ProjectID, 1);
  EXPECT_EQ(r->Files[0].FileID, 2);
  EXPECT_TRUE(r->Files[0].Required);
  EXPECT_EQ(r->Files[1].ProjectID, 3);
  // A member missing from a list element leaves its field at zero.
  EXPECT_EQ(r->Files[1].FileID, 0);
  // A null in the list keeps its place as an empty string, so positions still match the body.
  EXPECT_EQ(r->Downloads, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r->Dependencies, (std::map<std::string, std::string>{{"fabric-loader", "0.15.0"},
                                                                 {"minecraft", "1.20.1"}}));
  EXPECT_EQ(r->Count, 5);
  EXPECT_EQ(r->Small, -7);
  EXPECT_EQ(r->Unsigned, 9u);
  EXPECT_EQ(r->Ratio, 1.0);
  EXPECT_EQ(r->Single, 0.5f);
  EXPECT_TRUE(r->Flag);
  // 14:00 at +02:00 is 12:00 UTC, so the seconds are those of noon and the offset of 7200 is kept
  // beside them. The twelve fraction digits are cut after nine: .123456789123 becomes 123456789
  // nanoseconds.
  base::Nanos noon = sys_days{2024y / March / 5} + 12h;
  EXPECT_EQ(r->At, (base::Timestamp{base::Timestamp::Utc(noon).UnixSeconds, 123456789, 7200}));
  EXPECT_EQ(json::Encode(r->At), R"("2024-03-05T14:00:00.123456789+02:00")");
  // Upper case without hyphens comes back as lower case with them.
  EXPECT_EQ(r->Id.String(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(json::Encode(r->Raw), R"([1,{"a":"b"}])");
  EXPECT_EQ(json::Encode(r->Obj), R"({"k":null})");
}

// Decoding into a filled record: what the body does not name stays; null resets only the kinds
// that can be absent.
TEST(Decode, IntoExistingRecord) {
  fixture::PackIndex p;
  p.Files = {{1, 1, true}, {2, 2, true}};
  p.Downloads = {"x"};
  p.Dependencies = {{"keep", "1"}};
  p.Count = 4;
  p.Small = 3;
  p.Flag = true;
  p.Raw = 5;
  // A list is replaced, so two files become one; a map is merged, so keep stays beside new. null
  // empties downloads, unsets count and becomes the value of raw, but small and flag have no
  // absent state and keep 3 and true.
  auto r = json::DecodeInto(
      boost::json::parse(
          R"({"files":[{"fileID":9}],"downloads":null,"dependencies":{"new":"2"},"count":null,)"
          R"("small":null,"flag":null,"raw":null})"),
      p);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(p.Files.size(), 1u);
  EXPECT_EQ(p.Files[0].FileID, 9);
  EXPECT_TRUE(p.Downloads.empty());
  EXPECT_EQ(p.Dependencies.size(), 2u);
  EXPECT_FALSE(p.Count.has_value());
  EXPECT_EQ(p.Small, 3);
  EXPECT_TRUE(p.Flag);
  EXPECT_TRUE(p.Raw.is_null());
}

TEST(Decode, OwnCodecsAndEmptyRecords) {
  // The colours are read from text as #rrggbb: 00ff00 gives G = 255, and 0a0b0c gives R = 10 and B
  // = 12. Keys of such fields are still matched without regard to case, as FG shows.
  auto t = json::DecodeFirst<fixture::Theme>(R"({"FG":"#00ff00","bg":"#0a0b0c"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Fg.G, 255);
  EXPECT_EQ(t->Bg.R, 10);
  EXPECT_EQ(t->Bg.B, 12);
  EXPECT_FALSE(json::DecodeFirst<fixture::Theme>(R"({"fg":5})").has_value());
  EXPECT_FALSE(json::DecodeFirst<fixture::Theme>(R"({"fg":"red"})").has_value());
  // A record without fields ignores the members it is given but still insists on an object.
  EXPECT_TRUE(json::DecodeFirst<fixture::Nothing>(R"({"a":1})").has_value());
  EXPECT_FALSE(json::DecodeFirst<fixture::Nothing>("[]").has_value());
}

TEST(Decode, RoundTrip) {
  fixture::Server s;
  s.ID = 12;
  s.Name = "Creative <&>";
  s.IsEnabled = true;
  // This is noon UTC seen five hours behind, 07:00:00.5-05:00. A decoder that kept only the
  // instant would lose the offset and fail the comparison of the encoded texts.
  s.LastPolledAt = base::Timestamp{1709640000, 500000000, -5 * 3600};
  // U+2028 and the <&> in the name are characters an encoder may escape; either way they must
  // decode to the same text.
  s.Motd = "line\u2028two";
  s.PlayerCount = 3;
  auto back = json::DecodeFirst<fixture::Server>(json::Encode(s));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(json::Encode(*back), json::Encode(s));
  EXPECT_EQ(back->LastPolledAt, s.LastPolledAt);
  EXPECT_EQ(back->Motd, s.Motd);
  // An optional that was never set must come back unset, not as 0.
  EXPECT_FALSE(back->MaxPlayers.has_value());
}

}  // namespace
