#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mcping/chat.h"

namespace mcping {

// The part of a server's status document that is read; everything else is only kept as text.
struct StatusDocument {
  struct PlayersInfo {
    std::int64_t Max = 0;
    std::int64_t Online = 0;
  };
  struct VersionInfo {
    std::string Name;
    std::int64_t Protocol = 0;
  };

  ChatComponent Description;
  PlayersInfo Players;
  VersionInfo Version;

  // The description rendered as the stored MOTD text.
  std::string Motd() const { return RenderMotd(Description); }
};

// The largest status document decoded: ten times what a server sends with an icon and a long
// list of mods, and half of what one packet may carry. Its JSON tree, built before any of it is
// read, takes several times its size.
inline constexpr std::size_t MaxStatusBytes = 1 << 20;

// Decodes one JSON document of at most MaxStatusBytes. Keys match regardless of letter case,
// unknown keys are ignored, a missing key or a null leaves the field empty; a fraction where an
// integer belongs, a value of the wrong type, a description that is not a component, text after the
// document, or invalid UTF-8 fail.
base::Result<StatusDocument> DecodeStatus(std::string_view text);

}  // namespace mcping
