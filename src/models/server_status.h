#pragma once

#include <cstdint>
#include <string>

namespace models {

// The result of one successful status poll, as the poller hands it to the repository. Every
// field is written, so an empty description is stored as empty text, never as NULL. It has no
// JSON form: it never leaves the process.
struct ServerStatus {
  std::string StatusJSON;  // the status document exactly as the game server sent it
  std::string Motd;        // the description rendered to text; may be empty
  std::int64_t PlayerCount = 0;
  std::int64_t MaxPlayers = 0;
  std::string VersionName;  // may be empty
  std::int64_t Ping = 0;    // whole milliseconds of the ping exchange

  bool operator==(const ServerStatus&) const = default;
};

}  // namespace models
