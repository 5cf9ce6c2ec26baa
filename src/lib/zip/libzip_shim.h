#pragma once

// The one boundary to libzip, kept free of the `zip` namespace (see zip.h).

#include <cstdint>
#include <string>

namespace zipshim {

enum class Kind { Format, Io, Checksum, Damaged, Method, Encrypted, Other };

struct Failure {
  Kind What = Kind::Other;
  std::string Text;  // libzip's own description
};

struct Stat {
  std::string Name;
  std::uint64_t Size = 0;
  std::uint64_t CompressedSize = 0;
  std::uint32_t Crc32 = 0;
  std::uint16_t Method = 0;
  bool Encrypted = false;
  std::uint8_t CreatorSystem = 0;
  std::uint32_t ExternalAttributes = 0;
};

struct Archive;
struct File;

Archive* Open(const char* path, Failure& failure);
void Discard(Archive* archive);
std::int64_t EntryCount(Archive* archive);
bool StatEntry(Archive* archive, std::uint64_t index, Stat& out, Failure& failure);
File* OpenEntry(Archive* archive, std::uint64_t index, Failure& failure);
// Bytes read, 0 at the end (after libzip's own checks), or -1 with `failure` set.
std::int64_t Read(File* file, void* buffer, std::uint64_t size, Failure& failure);
void Close(File* file);

}  // namespace zipshim
