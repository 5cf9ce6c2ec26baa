// The chat-component decoder and the MOTD renderer on a server's status document, along both
// roads a document takes: the poller's decoding and the ping library's own.
//
// Checks beyond the sanitizers: where both decoders accept a document they read the same MOTD,
// players and version, and a MOTD is valid UTF-8 (it is stored in a text column). The poller
// matches its own keys by the JSON library's folding, which also takes "ſ" (U+017F) for s and
// the Kelvin sign (U+212A) for k; the ping library matches ASCII letters only, so documents with
// those two characters are not compared.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/server_poller.h"
#include "lib/json/text.h"
#include "lib/mcping/status.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "chat_motd: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto poller = core::decodePingResponse(text);
  auto library = mcping::DecodeStatus(text);
  std::string pollerMotd, libraryMotd;
  if (poller) {
    pollerMotd = mcping::RenderMotd(poller->Description);
    if (!json::IsValidUtf8(pollerMotd)) fail("the poller's MOTD is not valid UTF-8", pollerMotd);
  }
  if (library) {
    libraryMotd = library->Motd();
    if (!json::IsValidUtf8(libraryMotd)) fail("the library's MOTD is not valid UTF-8", libraryMotd);
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool folds = false;
  for (std::string_view f : {"\xC5\xBF", "\xE2\x84\xAA", "\\u017f", "\\u212a"})
    folds = folds || lower.find(f) != std::string::npos;
  if (poller && library && !folds) {
    if (pollerMotd != libraryMotd) fail("the decoders render different MOTDs", text);
    if (poller->Players.Max != library->Players.Max ||
        poller->Players.Online != library->Players.Online ||
        poller->Version.Name != library->Version.Name ||
        poller->Version.Protocol != library->Version.Protocol)
      fail("the decoders read different fields", text);
  }
  return 0;
}
