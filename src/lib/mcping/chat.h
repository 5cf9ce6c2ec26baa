#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace mcping {

struct ChatComponent;

struct ClickEvent {
  std::string Action;
  std::string Value;
};

struct HoverEvent {
  std::string Action;
  boost::json::value Contents;
  std::shared_ptr<const ChatComponent> Value;  // absent when not given
};

// The game's JSON text component. Only some keys affect the rendered MOTD; the others are kept
// so that a document is decoded (and checked) as a whole.
struct ChatComponent {
  std::string Text;
  bool Bold = false;
  bool Italic = false;
  bool Underlined = false;
  bool Strikethrough = false;
  bool Obfuscated = false;
  std::string Font;
  std::string Color;
  std::string Insertion;
  std::optional<mcping::ClickEvent> ClickEvent;
  std::optional<mcping::HoverEvent> HoverEvent;
  std::string Translate;
  std::vector<ChatComponent> With;
  std::vector<ChatComponent> Extra;
};

// Bounds on one decoded component tree (a server's description), so that a hostile status
// document costs a few megabytes at most. A real MOTD has tens of components, a few hundred when
// every character is styled; styling each character as the child of the one before nests about
// as deep as the MOTD is long, some ninety levels.
inline constexpr std::size_t MaxChatComponents = 10'000;
inline constexpr std::size_t MaxChatDepth = 256;

// A string is a component with that text; an array a component whose children are its elements;
// an object gives the keys (matched regardless of letter case; null leaves a key empty). Any other
// value is an error quoting its first character. More than MaxChatComponents components in all
// (children, arguments and hover texts count), or nesting deeper than MaxChatDepth, fail.
base::Result<ChatComponent> DecodeChatComponent(const boost::json::value& value);

// The MOTD text: the component's SGR graphic codes, its text with legacy section-sign codes
// converted, its translation, its children, and a reset when it set anything.
std::string RenderMotd(const ChatComponent& component);

// The English text of a translation key, if the built-in table has it. Placeholders: %s takes
// the next argument, %N$s the N-th, %% is a percent sign; an argument that is not given renders
// as nothing, and any other % stays as written. A key missing from the table renders as the key
// itself, and its arguments are not rendered.
std::optional<std::string_view> LookupTranslation(std::string_view key);

// The keys of the built-in table, for checks over the whole table.
std::vector<std::string_view> TranslationKeys();

}  // namespace mcping
