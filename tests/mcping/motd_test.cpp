/*
 * Decodes JSON status documents and checks the stored fields, the description rendered as text
 * with terminal escape codes, and the exact error texts. Tests wrap a description in a small
 * document, pass it to DecodeStatus and then compare Motd() or the error, which names the path to
 * the failing value. DecodeChatComponent and RenderMotd are also called directly on parsed JSON.
 * Further tests hold the decoder to its limits on nesting and on the number of components, and the
 * translation table to using an argument at most once per text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

#include "lib/mcping/chat.h"
#include "lib/mcping/status.h"

namespace mcping {
namespace {

// Renders the description of a status document; "ESC" in `expected` stands for code 27.
std::string motdOf(std::string_view descriptionJson) {
  // Doubled braces are how fmt writes literal ones.
  auto doc = DecodeStatus(fmt::format("{{\"description\":{}}}", descriptionJson));
  // The error is returned as text, so a failed decode shows up in the table's comparison and the
  // remaining rows still run.
  if (!doc) return "error: " + doc.error().Text();
  return doc->Motd();
}

std::string esc(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Near the end compare looks at the characters that are left, so one or two of them cannot
    // match and are copied as they are.
    if (s.compare(i, 3, "ESC") == 0) {
      out += '\x1b';
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A section sign with a known lower-case code becomes an escape sequence, and a string with at
// least one such code gets a reset at its end. Hence "§aHello §rWorld" yields 92, then 0 for §r,
// then a final 0. Codes that are not converted, such as §A and §k, stay in the text and bring no
// reset.
TEST(Motd, WorkedExamplesAndEdgeCases) {
  struct Case {
    std::string Name;
    // An object's formatting is joined into one sequence with the numbers rising: bold 1, italic
    // 3, underlined 4, strikethrough 9, then the colour. Bold with gold gives ESC[1;33m. A colour
    // name outside the table leaves its place empty, so it gives ESC[m alone and ESC[1;m after
    // bold.
    std::string Description;
    // Children come after the component's own text and translation and before its reset. A bold
    // "a" with a red "b" and a plain "c" gives ESC[1ma, ESC[91mb, ESC[0m, c, ESC[0m. The reset
    // after "b" therefore also ends the bold for "c".
    std::string Motd;
  };
  // Translation arguments are components themselves and keep their own formatting and reset. One
  // that is missing renders as nothing, while an unknown key is rendered as its own name and its
  // arguments are dropped. Click and hover events are decoded but leave no trace in the output.
  const std::vector<Case> cases = {
      {"legacy codes in a string", R"("§aHello §rWorld")", "ESC[92mHello ESC[0mWorldESC[0m"},
      {"bold gold object", R"({"text":"Hi","bold":true,"color":"gold"})", "ESC[1;33mHiESC[0m"},
      {"array of string and object", R"(["A",{"text":"B","color":"red"}])", "AESC[91mBESC[0m"},
      {"plain string", R"("Plain")", "Plain"},
      {"bold code and reset", R"("A §lbold§r move")", "A ESC[1mboldESC[0m moveESC[0m"},
      {"upper-case code kept, no reset", R"("§Aupper")", "§Aupper"},
      {"obfuscated code kept, no reset", R"("§kmagic")", "§kmagic"},
      {"upper-case kept beside a converted one", R"("§Ax§by")", "§AxESC[96myESC[0m"},
      {"every legacy code", R"("§0§1§2§3§4§5§6§7§8§9§a§b§c§d§e§f§l§m§n§o§r")",
       "ESC[30mESC[34mESC[32mESC[36mESC[31mESC[35mESC[33mESC[37mESC[90mESC[94mESC[92mESC[96m"
       "ESC[91mESC[95mESC[93mESC[97mESC[1mESC[9mESC[4mESC[3mESC[0mESC[0m"},
      {"section sign before other text", R"("§x §é §")", "§x §é §"},
      {"doubled section sign", R"("§§a")", "§ESC[92mESC[0m"},
      {"every graphic code in order",
       R"({"text":"x","color":"green","strikethrough":true,"underlined":true,"italic":true,"bold":true})",
       "ESC[1;3;4;9;92mxESC[0m"},
      {"colour outside the table alone", R"({"text":"x","color":"#FF0000"})", "ESC[mxESC[0m"},
      {"bold with a colour outside the table", R"({"text":"x","bold":true,"color":"#ff0000"})",
       "ESC[1;mxESC[0m"},
      {"colour names are exact", R"({"text":"x","color":"GOLD"})", "ESC[mxESC[0m"},
      {"obfuscated renders nothing", R"({"text":"x","obfuscated":true})", "x"},
      {"children follow, each with its own reset",
       R"({"text":"a","bold":true,"extra":[{"text":"b","color":"red"},"c"]})",
       "ESC[1maESC[91mbESC[0mcESC[0m"},
      {"legacy code in a child resets only the child", R"({"text":"a","extra":["§cb"]})",
       "aESC[91mbESC[0m"},
      {"text, translation, then children", R"({"text":"T","translate":"gui.yes","extra":["E"]})",
       "TYesE"},
      {"translation with rendered arguments",
       R"({"translate":"chat.type.text","with":["Steve",{"text":"hi","color":"red"}]})",
       "<Steve> ESC[91mhiESC[0m"},
      {"positional arguments", R"({"translate":"translation.test.positional","with":["A","B"]})",
       "B, A"},
      {"escaped percent signs", R"({"translate":"translation.test.escape","with":["A","B"]})",
       "%s %A %%s %%B"},
      {"lone percent at the end", R"({"translate":"translation.test.invalid","with":["A"]})",
       "hi %"},
      {"percent before blanks", R"({"translate":"translation.test.invalid2","with":["A"]})",
       "hi %  s"},
      {"missing argument renders nothing", R"({"translate":"translation.test.args","with":["A"]})",
       "A "},
      {"missing key renders the key",
       R"({"translate":"no.such.key","with":[{"text":"x","bold":true}]})", "no.such.key"},
      {"translation inside formatting",
       R"({"translate":"multiplayer.player.joined","color":"yellow","with":["Alex"]})",
       "ESC[93mAlex joined the gameESC[0m"},
      {"keys regardless of letter case", R"({"TEXT":"hi","Bold":true,"EXTRA":["!"]})",
       "ESC[1mhi!ESC[0m"},
      {"null members are empty", R"({"text":null,"bold":null,"color":null,"extra":null})", ""},
      {"events and font decode without rendering",
       R"({"text":"x","font":"minecraft:uniform","insertion":"i",
           "clickEvent":{"action":"open_url","value":"http://example.test"},
           "hoverEvent":{"action":"show_text","contents":{"any":[1,2]},"value":{"text":"tip"}}})",
       "x"},
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"unicode passes through", R"("\u00e9\u2603 ok")", "\xC3\xA9\xE2\x98\x83 ok"},
      {"nested arrays", R"([["a",["§lb"]],"c"])", "aESC[1mbESC[0mc"},
  };
  for (const auto& c : cases) EXPECT_EQ(motdOf(c.Description), esc(c.Motd)) << c.Name;
}

TEST(Motd, ValuesThatAreNotComponents) {
  struct Case {
    std::string Description;
    std::string Error;
  };
  // The message quotes the first character of the value, so 42 reports '4' and -3 reports '-'. The
  // path counts array elements from zero, as in extra[1]: extra[0]. Null is an error where a
  // component itself is expected, although null members such as text or extra count as empty.
  const std::vector<Case> cases = {
      {"null", "description: invalid chat component: value starting with 'n'"},
      {"true", "description: invalid chat component: value starting with 't'"},
      {"false", "description: invalid chat component: value starting with 'f'"},
      {"42", "description: invalid chat component: value starting with '4'"},
      {"-3", "description: invalid chat component: value starting with '-'"},
      {"0.5", "description: invalid chat component: value starting with '0'"},
      {"7.25", "description: invalid chat component: value starting with '7'"},
      {"18446744073709551615", "description: invalid chat component: value starting with '1'"},
      {R"(["a",null])", "description: [1]: invalid chat component: value starting with 'n'"},
      {R"({"extra":["a",{"extra":[5]}]})",
       "description: extra[1]: extra[0]: invalid chat component: value starting with '5'"},
      {R"({"with":[true]})",
       "description: with[0]: invalid chat component: value starting with 't'"},
      {R"({"hoverEvent":{"value":null}})",
       "description: hoverEvent.value: invalid chat component: value starting with 'n'"},
      {R"({"bold":"yes"})", "description: bold: expected boolean, got string"},
      {R"({"text":5})", "description: text: expected string, got number"},
      {R"({"extra":"x"})", "description: extra: expected array, got string"},
      {R"({"clickEvent":"x"})", "description: clickEvent: expected object, got string"},
      {R"({"clickEvent":{"value":1}})",
       "description: clickEvent.value: expected string, got number"},
      {R"({"hoverEvent":[]})", "description: hoverEvent: expected object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Description);
    auto doc = DecodeStatus(fmt::format("{{\"description\":{}}}", c.Description));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), c.Error);
  }
}

TEST(Motd, TranslationTableUsesEachArgumentOnce) {
  // A key naming an argument twice would let nested translations grow the MOTD exponentially.
  for (auto key : TranslationKeys()) {
    auto text = LookupTranslation(key);
    ASSERT_TRUE(text) << key;
    std::string_view s = *text;
    // Collects the zero-based argument index of each placeholder in the text.
    std::vector<std::size_t> uses;
    // Only the plain %s form advances this counter; numbered placeholders leave it alone.
    std::size_t next = 0;
    // Stops one short of the end, since a placeholder needs a character after the percent sign and
    // s[i + 1] must exist.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (s[i + 1] == '%') {
        // Skips the second percent sign, which would otherwise be taken for the start of a
        // placeholder.
        ++i;
      } else if (s[i + 1] == 's') {
        uses.push_back(next++);
      } else {
        // Reads the numbered form: for "%2$s" n becomes 2, j stops at the dollar sign and index 1
        // is recorded. At least one digit is required, and numbers in the text start at 1.
        std::size_t j = i + 1, n = 0;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
          n = n * 10 + (s[j++] - '0');
        if (j > i + 1 && j + 1 < s.size() && s[j] == '$' && s[j + 1] == 's') uses.push_back(n - 1);
      }
    }
    // Sorting puts equal indexes side by side, where adjacent_find sees them. A text with both %s
    // and %1$s would give 0 and 0 and fail.
    std::sort(uses.begin(), uses.end());
    EXPECT_EQ(std::adjacent_find(uses.begin(), uses.end()), uses.end()) << key;
  }
  EXPECT_FALSE(LookupTranslation("no.such.key"));
}

TEST(Motd, DirectDecodeOfParsedValues) {
  // A hover value given as a plain string has to become a component with that text, just as in a
  // description.
  auto c = DecodeChatComponent(boost::json::parse(R"({"text":"a","hoverEvent":{"value":"tip"}})"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->HoverEvent);
  ASSERT_TRUE(c->HoverEvent->Value);
  EXPECT_EQ(c->HoverEvent->Value->Text, "tip");
  // An event that is absent from the JSON stays unset, not empty.
  EXPECT_FALSE(c->ClickEvent);
  EXPECT_EQ(RenderMotd(*c), "a");
}

TEST(Status, DecodesTheStoredFields) {
  const std::string doc = R"({"version":{"name":"1.20.2","protocol":764},
    "players":{"max":100,"online":5,"sample":[{"name":"Steve","id":"00000000-0000-0000-0000-000000000000"}]},
    "description":{"text":"Hello","color":"aqua"},"favicon":"data:image/png;base64,AAAA",
    "enforcesSecureChat":true})";
  // The document also has a sample list, a favicon and enforcesSecureChat, which must not keep the
  // other fields from decoding.
  auto s = DecodeStatus(doc);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Players.Max, 100);
  EXPECT_EQ(s->Players.Online, 5);
  EXPECT_EQ(s->Version.Name, "1.20.2");
  EXPECT_EQ(s->Version.Protocol, 764);
  EXPECT_EQ(s->Motd(), "\x1b[96mHello\x1b[0m");
}

TEST(Status, MissingAndNullPartsAreEmpty) {
  struct Case {
    std::string Doc;
    std::int64_t Max, Online;
    std::string Version, Motd;
  };
  // Absent and null parts leave zero or an empty string, even when the whole document is null.
  // Member names match in any letter case, and blanks around the document are accepted. The online
  // count 9223372036854775807 is the largest that fits in 64 signed bits.
  const std::vector<Case> cases = {
      {R"({"description":"x"})", 0, 0, "", "x"},
      {R"({"players":{"max":3}})", 3, 0, "", ""},
      {R"({"players":null,"version":null,"description":{}})", 0, 0, "", ""},
      {R"({"PLAYERS":{"Max":7,"ONLINE":2},"Version":{"NAME":"v"},"DESCRIPTION":"m"})", 7, 2, "v",
       "m"},
      {R"({"players":{"max":-1,"online":9223372036854775807}})", -1, INT64_MAX, "", ""},
      {"null", 0, 0, "", ""},
      {" {} ", 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Doc);
    auto s = DecodeStatus(c.Doc);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Players.Max, c.Max);
    EXPECT_EQ(s->Players.Online, c.Online);
    EXPECT_EQ(s->Version.Name, c.Version);
    EXPECT_EQ(s->Motd(), c.Motd);
  }
}

TEST(Status, UndecodableDocuments) {
  struct Case {
    std::string Doc;
    std::string Error;  // empty: any error text
  };
  // An integer field refuses any number written with a fraction, so 20.0 fails although its value
  // is whole. The last four rows are not valid JSON at all: empty text, text after the end, a
  // missing brace and a byte that is not UTF-8. For those the wording is left open.
  const std::vector<Case> cases = {
      {R"({"players":{"max":1.5}})", "players.max: number is not an integer"},
      {R"({"players":{"max":20.0}})", "players.max: number is not an integer"},
      {R"({"players":{"online":"5"}})", "players.online: expected integer, got string"},
      {R"({"players":{"max":9223372036854775808}})",
       "players.max: number 9223372036854775808 out of range"},
      {R"({"players":[]})", "players: expected object, got array"},
      {R"({"version":{"protocol":"764"}})", "version.protocol: expected integer, got string"},
      {R"({"version":{"name":1}})", "version.name: expected string, got number"},
      {R"({"version":"1.20"})", "version: expected object, got string"},
      {"[]", "status: expected object, got array"},
      {"\"text\"", "status: expected object, got string"},
      {"", ""},
      {"{} x", ""},
      {"{\"description\":\"a\"", ""},
      {"{\"description\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Doc);
    auto s = DecodeStatus(c.Doc);
    ASSERT_FALSE(s);
    if (!c.Error.empty()) {
      EXPECT_EQ(s.error().Text(), c.Error);
    }
    // Also covers the rows without an expected text: some message must be there.
    EXPECT_FALSE(s.error().Text().empty());
  }
}

TEST(Status, NestingIsBoundedWithoutCrashing) {
  // nested(2) builds {"description":{"extra":[{"extra":["x"]}]}}, so each step adds one component
  // level around the "x".
  auto nested = [](int depth) {
    std::string s = R"({"description":)";
    for (int i = 0; i < depth; ++i) s += R"({"extra":[)";
    s += R"("x")";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s + "}";
  };
  // 200 steps and the string itself make 201 levels, which is below the limit of 256 tested
  // further down.
  auto ok = DecodeStatus(nested(200));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Motd(), "x");
  // Must come back as an error; recursing once per level this deep could exhaust the stack.
  EXPECT_FALSE(DecodeStatus(nested(100000)));
  EXPECT_FALSE(DecodeStatus(std::string(1'000'000, '[') + std::string(1'000'000, ']')));
}

TEST(Status, ComponentCountAndNestingHaveLimits) {
  // list(3, "\"a\"") gives ["a","a","a"].
  auto list = [](std::size_t n, std::string_view item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
    return s + "]";
  };
  // The string is a level of its own, so arrays(3) has two pairs of brackets: [["x"]]. A depth of
  // 0 would wrap around in the subtraction and must not be passed.
  auto arrays = [](std::size_t depth) {
    return std::string(depth - 1, '[') + "\"x\"" + std::string(depth - 1, ']');
  };
  struct Case {
    std::string Name;
    std::string Description;
    std::string Error;  // empty: decodes
  };
  const std::string tooMany = "more than 10000 chat components";
  const std::string tooDeep = "chat components nested deeper than 256";
  // The limit counts components of every kind in one description. In "children of children" each
  // of 101 objects brings itself and 99 children, which with the outer list makes 10,101. In
  // "hover texts" 5,000 objects with one hover component each make 10,000, and the list is one too
  // many.
  for (const Case& c : std::vector<Case>{
           // The list itself counts: 9,999 children make 10,000 components.
           {"at the count", list(MaxChatComponents - 1, "\"a\""), ""},
           {"one over the count", list(MaxChatComponents, "\"a\""), "[9999]: " + tooMany},
           {"children of children",
            list(101, "{\"text\":\"a\",\"extra\":" + list(99, "\"b\"") + "}"), tooMany},
           {"translation arguments",
            "{\"translate\":\"chat.type.text\",\"with\":" + list(MaxChatComponents, "\"w\"") + "}",
            "with[9999]: " + tooMany},
           {"hover texts",
            list(MaxChatComponents / 2,
                 "{\"text\":\"a\",\"hoverEvent\":{\"action\":\"show_text\",\"value\":\"h\"}}"),
            tooMany},
           {"at the depth", arrays(MaxChatDepth), ""},
           {"one over the depth", arrays(MaxChatDepth + 1), tooDeep},
       }) {
    auto doc = DecodeStatus(fmt::format("{{\"description\":{}}}", c.Description));
    if (c.Error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // document that decoded.
      EXPECT_TRUE(doc) << c.Name << ": " << doc.error().Text();
      continue;
    }
    ASSERT_FALSE(doc) << c.Name;
    std::string text = doc.error().Text();
    // Only the start and the end of the message are compared, so rows need not spell out the path
    // between them.
    EXPECT_TRUE(text.starts_with("description: ")) << c.Name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.Error)) << c.Name << ": " << text;
  }
  // Each description has a budget of its own: two full ones decode one after the other.
  auto full = list(MaxChatComponents - 1, "\"a\"");
  EXPECT_TRUE(DecodeChatComponent(boost::json::parse(full)));
  // If the count carried over from the call before, this one would already be over the limit at
  // its first component.
  EXPECT_TRUE(DecodeChatComponent(boost::json::parse(full)));
}

}  // namespace
}  // namespace mcping
