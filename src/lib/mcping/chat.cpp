/*
 * Decodes a JSON chat component into a tree and renders such a tree as text with ANSI escape
 * sequences. Decoding recurses from decodeComponent through lists and hover events and back,
 * passing one Budget by reference and a growing depth, so both limits hold for the whole tree, and
 * the first error ends it. RenderMotd walks the tree depth first, writing a component's styles,
 * text, translation and children in that order. Rendering has no depth check of its own and relies
 * on the one made while decoding.
 */
#include "lib/mcping/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "lib/mcping/json_fields.h"

namespace mcping {

namespace json = boost::json;
using detail::KeyIs;

namespace {

// The first character of the JSON text of a scalar. Numbers come back parsed, so this is the sign
// or the leading digit of the value, which is the first character of every ordinary spelling.
char firstCharacter(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return 'n';
    case json::kind::bool_:
      return v.get_bool() ? 't' : 'f';
    case json::kind::int64:
      return v.get_int64() < 0 ? '-' : fmt::format("{}", v.get_int64())[0];
    case json::kind::uint64:
      return fmt::format("{}", v.get_uint64())[0];
    case json::kind::double_: {
      double d = v.get_double();
      // signbit also catches -0.0, which a comparison with zero would miss.
      if (std::signbit(d)) return '-';
      // The floor stops the format from rounding up: 9.7 would print as "10" and give '1' instead
      // of '9'.
      return d < 1 ? '0' : fmt::format("{:.0f}", std::floor(d))[0];
    }
    // Strings, arrays and objects don't get here, as decodeComponent handles them itself.
    default:
      return '?';
  }
}

// What one component tree may still take, shared by every component decoded into it.
struct Budget {
  // Counts down by one for each component decoded, whether it sits in a list or in a hover event.
  std::size_t Components = MaxChatComponents;
};

base::Result<ChatComponent> decodeComponent(const json::value& value, Budget& budget,
                                            std::size_t depth);

base::Result<std::vector<ChatComponent>> decodeList(std::string_view key, const json::value& v,
                                                    Budget& budget, std::size_t depth) {
  std::vector<ChatComponent> out;
  // A null list counts as an empty one.
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(detail::TypeError(key, "array", v));
  const auto& array = v.get_array();
  // Room only for what the budget allows: a list of a million empty strings fails at its limit,
  // before it takes memory for all of them.
  out.reserve(std::min(array.size(), budget.Components + 1));
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The depth grows here, so callers pass their own depth unchanged.
    auto child = decodeComponent(array[i], budget, depth + 1);
    // The prefix names the failing element, such as "extra[2]", and nested lists add theirs on the
    // way out.
    if (!child) return base::Fail(base::Wrap(fmt::format("{}[{}]", key, i), child.error()));
    out.push_back(std::move(*child));
  }
  return out;
}

base::Result<mcping::ClickEvent> decodeClickEvent(const json::object& o) {
  mcping::ClickEvent out;
  for (const auto& member : o) {
    // Stays a success for a member with another name, which is skipped.
    base::Result<void> r;
    if (KeyIs(member.key(), "action"))
      r = detail::ReadString("clickEvent.action", member.value(), out.Action);
    else if (KeyIs(member.key(), "value"))
      r = detail::ReadString("clickEvent.value", member.value(), out.Value);
    if (!r) return base::Fail(r.error());
  }
  return out;
}

// `contents` is kept as raw JSON and takes nothing from the budget, while `value` is decoded as a
// component one level down. A null `value` is an error, since decodeComponent refuses null.
base::Result<mcping::HoverEvent> decodeHoverEvent(const json::object& o, Budget& budget,
                                                  std::size_t depth) {
  mcping::HoverEvent out;
  for (const auto& member : o) {
    if (KeyIs(member.key(), "action")) {
      auto r = detail::ReadString("hoverEvent.action", member.value(), out.Action);
      if (!r) return base::Fail(r.error());
    } else if (KeyIs(member.key(), "contents")) {
      out.Contents = member.value();
    } else if (KeyIs(member.key(), "value")) {
      auto c = decodeComponent(member.value(), budget, depth + 1);
      if (!c) return base::Fail(base::Wrap("hoverEvent.value", c.error()));
      // A component holds its hover event, so the component inside that event has to sit behind a
      // pointer.
      out.Value = std::make_shared<const ChatComponent>(std::move(*c));
    }
  }
  return out;
}

// Stores one JSON member in the matching field of `c`. A member of the wrong type fails the whole
// component.
base::Result<void> decodeMember(ChatComponent& c, std::string_view key, const json::value& v,
                                Budget& budget, std::size_t depth) {
  if (KeyIs(key, "text")) return detail::ReadString("text", v, c.Text);
  if (KeyIs(key, "bold")) return detail::ReadBool("bold", v, c.Bold);
  if (KeyIs(key, "italic")) return detail::ReadBool("italic", v, c.Italic);
  if (KeyIs(key, "underlined")) return detail::ReadBool("underlined", v, c.Underlined);
  if (KeyIs(key, "strikethrough")) return detail::ReadBool("strikethrough", v, c.Strikethrough);
  if (KeyIs(key, "obfuscated")) return detail::ReadBool("obfuscated", v, c.Obfuscated);
  if (KeyIs(key, "font")) return detail::ReadString("font", v, c.Font);
  if (KeyIs(key, "color")) return detail::ReadString("color", v, c.Color);
  if (KeyIs(key, "insertion")) return detail::ReadString("insertion", v, c.Insertion);
  if (KeyIs(key, "translate")) return detail::ReadString("translate", v, c.Translate);
  if (KeyIs(key, "clickEvent")) {
    // A null event is accepted and leaves the field as it was.
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(detail::TypeError("clickEvent", "object", v));
    auto e = decodeClickEvent(v.get_object());
    if (!e) return base::Fail(e.error());
    c.ClickEvent = std::move(*e);
    return {};
  }
  if (KeyIs(key, "hoverEvent")) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::Fail(detail::TypeError("hoverEvent", "object", v));
    auto e = decodeHoverEvent(v.get_object(), budget, depth);
    if (!e) return base::Fail(e.error());
    c.HoverEvent = std::move(*e);
    return {};
  }
  if (KeyIs(key, "with") || KeyIs(key, "extra")) {
    bool with = KeyIs(key, "with");
    auto list = decodeList(with ? "with" : "extra", v, budget, depth);
    if (!list) return base::Fail(list.error());
    (with ? c.With : c.Extra) = std::move(*list);
    return {};
  }
  // Unknown members are ignored, whatever their value, and take nothing from the budget.
  return {};
}

// Gives the SGR foreground code, such as "31" for dark_red and "91" for red. An unknown name gives
// an empty view, which render() still writes.
std::string_view colourCode(std::string_view name) {
  static const std::map<std::string_view, std::string_view> table{
      {"black", "30"},     {"dark_blue", "34"},    {"dark_green", "32"}, {"dark_aqua", "36"},
      {"dark_red", "31"},  {"dark_purple", "35"},  {"gold", "33"},       {"gray", "37"},
      {"dark_gray", "90"}, {"blue", "94"},         {"green", "92"},      {"aqua", "96"},
      {"red", "91"},       {"light_purple", "95"}, {"yellow", "93"},     {"white", "97"}};
  auto it = table.find(name);
  return it == table.end() ? std::string_view{} : it->second;
}

// The code after a section sign, looked up exactly as written: upper-case letters and k have none.
std::string_view legacyCode(char c) {
  switch (c) {
    case '0':
      return "30";
    case '1':
      return "34";
    case '2':
      return "32";
    case '3':
      return "36";
    case '4':
      return "31";
    case '5':
      return "35";
    case '6':
      return "33";
    case '7':
      return "37";
    case '8':
      return "90";
    case '9':
      return "94";
    case 'a':
      return "92";
    case 'b':
      return "96";
    case 'c':
      return "91";
    case 'd':
      return "95";
    case 'e':
      return "93";
    case 'f':
      return "97";
    case 'l':
      return "1";
    case 'm':
      return "9";
    case 'n':
      return "4";
    case 'o':
      return "3";
    case 'r':
      return "0";
    default:
      return {};
  }
}

// Appends `text` with legacy codes turned into SGR sequences; true when any was converted.
bool appendLegacy(std::string_view text, std::string& out) {
  static constexpr std::string_view section = "\xC2\xA7";  // U+00A7 in UTF-8
  bool converted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find(section, i);
    // A sign with no character after it can't be a code, so the rest is copied as it stands.
    if (at == std::string_view::npos || at + 2 >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    std::string_view code = legacyCode(text[at + 2]);
    if (code.empty()) {
      // Copies just the sign and goes on with the character after it, which may start another
      // sign: in "§§a" the first is kept and "§a" becomes ESC[92m.
      out.append(section);
      i = at + 2;
      continue;
    }
    out += "\x1b[";
    out += code;
    out += 'm';
    converted = true;
    // Skips the two bytes of the sign and the code character.
    i = at + 3;
  }
  return converted;
}

// Each entry uses every argument at most once, so rendering stays linear in the size of the
// document however deeply translations nest.
const std::map<std::string_view, std::string_view>& languageTable() {
  // An entry that used an argument twice would double the output at each nested level: twenty
  // levels would render the innermost text about a million times.
  static const std::map<std::string_view, std::string_view> table{
      {"chat.square_brackets", "[%s]"},
      {"chat.type.announcement", "[%s] %s"},
      {"chat.type.emote", "* %s %s"},
      {"chat.type.text", "<%s> %s"},
      {"gui.no", "No"},
      {"gui.yes", "Yes"},
      {"menu.multiplayer", "Multiplayer"},
      {"multiplayer.disconnect.server_shutdown", "Server closed"},
      {"multiplayer.player.joined", "%s joined the game"},
      {"multiplayer.player.left", "%s left the game"},
      {"options.off", "OFF"},
      {"options.on", "ON"},
      {"selectServer.defaultName", "Minecraft Server"},
      {"translation.test.args", "%s %s"},
      {"translation.test.escape", "%%s %%%s %%%%s %%%%%s"},
      {"translation.test.invalid", "hi %"},
      {"translation.test.invalid2", "hi %  s"},
      {"translation.test.none", "Hello, world!"},
      {"translation.test.positional", "%2$s, %1$s"},
      {"translation.test.world", "world"},
  };
  return table;
}

void render(const ChatComponent& c, std::string& out);

// Handles "%s" (the next argument), "%2$s" (the second argument) and "%%" (a percent sign). Other
// text is copied, including a percent sign that starts none of these.
void renderTranslation(std::string_view format, const std::vector<ChatComponent>& args,
                       std::string& out) {
  std::size_t next = 0;
  auto argument = [&](std::size_t index) {
    // A missing argument writes nothing, so "[%s]" without arguments gives "[]".
    if (index < args.size()) render(args[index], out);
  };
  std::size_t i = 0;
  while (i < format.size()) {
    char ch = format[i];
    // The second test covers a percent sign at the very end, as in "hi %", where there is no next
    // character to read.
    if (ch != '%' || i + 1 >= format.size()) {
      out += ch;
      ++i;
      continue;
    }
    char spec = format[i + 1];
    // Taking pairs from the left makes "%%%s" a percent sign followed by an argument.
    if (spec == '%') {
      out += '%';
      i += 2;
    } else if (spec == 's') {
      // Positional arguments don't move this counter.
      argument(next++);
      i += 2;
    } else {
      std::size_t j = i + 1;
      std::size_t index = 0;
      // Reads at most three digits, so the index stays below 1000 and can't overflow. In "%2$s" it
      // stops at the '$' with index 2, which is args[1].
      while (j < format.size() && j - i <= 3 && format[j] >= '0' && format[j] <= '9')
        index = index * 10 + static_cast<std::size_t>(format[j++] - '0');
      if (j > i + 1 && index > 0 && j + 1 < format.size() && format[j] == '$' &&
          format[j + 1] == 's') {
        argument(index - 1);
        i = j + 2;
      } else {
        // Moves past the percent sign alone, so "hi %  s" comes out unchanged.
        out += '%';
        ++i;
      }
    }
  }
}

void render(const ChatComponent& c, std::string& out) {
  std::array<std::string_view, 5> codes;
  std::size_t count = 0;
  if (c.Bold) codes[count++] = "1";
  if (c.Italic) codes[count++] = "3";
  if (c.Underlined) codes[count++] = "4";
  if (c.Strikethrough) codes[count++] = "9";
  // A colour outside the table still takes its (empty) place: ESC[m, or ESC[1;m with bold.
  if (!c.Color.empty()) codes[count++] = colourCode(c.Color);
  // Bold with red gives ESC[1;91m.
  if (count > 0) {
    out += "\x1b[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ';';
      out += codes[i];
    }
    out += 'm';
  }
  bool converted = appendLegacy(c.Text, out);
  // A component with both a text and a translation writes both. A key outside the table is written
  // itself.
  if (!c.Translate.empty()) {
    if (auto format = LookupTranslation(c.Translate))
      renderTranslation(*format, c.With, out);
    else
      out += c.Translate;
  }
  // Children come before the closing reset, so a first child with no style of its own takes on
  // this component's.
  for (const auto& child : c.Extra) render(child, out);
  // A reset follows legacy codes found in the text too, so they don't run on past this component.
  // Plain text gets no escape sequence at all.
  if (count > 0 || converted) out += "\x1b[0m";
}

}  // namespace

namespace {

// A string becomes a component's text, and an array becomes an empty component with the elements
// as its Extra. Null, booleans and numbers are refused, so true gives "value starting with 't'".
base::Result<ChatComponent> decodeComponent(const json::value& value, Budget& budget,
                                            std::size_t depth) {
  // The root has depth 1, so exactly MaxChatDepth levels are accepted.
  if (depth > MaxChatDepth)
    return base::Fail(fmt::format("chat components nested deeper than {}", MaxChatDepth));
  // Must come before the decrement: the count is unsigned and would wrap around at zero.
  if (budget.Components == 0)
    return base::Fail(fmt::format("more than {} chat components", MaxChatComponents));
  --budget.Components;
  ChatComponent c;
  switch (value.kind()) {
    case json::kind::string:
      c.Text = value.get_string();
      return c;
    case json::kind::array: {
      // The empty key makes an element's error read "[0]" instead of naming a member.
      auto children = decodeList("", value, budget, depth);
      if (!children) return base::Fail(children.error());
      c.Extra = std::move(*children);
      return c;
    }
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        auto r = decodeMember(c, member.key(), member.value(), budget, depth);
        if (!r) return base::Fail(r.error());
      }
      return c;
    default:
      return base::Fail(
          fmt::format("invalid chat component: value starting with '{}'", firstCharacter(value)));
  }
}

}  // namespace

base::Result<ChatComponent> DecodeChatComponent(const json::value& value) {
  // A fresh budget for each call, so documents don't share a limit.
  Budget budget;
  return decodeComponent(value, budget, 1);
}

std::string RenderMotd(const ChatComponent& component) {
  std::string out;
  render(component, out);
  return out;
}

// The view points into a static table and stays valid after the call. An unknown key gives
// nullopt, which render() answers with the key itself.
std::optional<std::string_view> LookupTranslation(std::string_view key) {
  const auto& table = languageTable();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The keys come in the map's sorted order and, like the texts, refer to static data.
std::vector<std::string_view> TranslationKeys() {
  std::vector<std::string_view> keys;
  for (const auto& [key, text] : languageTable()) keys.push_back(key);
  return keys;
}

}  // namespace mcping
