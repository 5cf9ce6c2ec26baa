#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/sha1.h"

namespace importer {

// The content-addressed file store: one flat directory whose files are named by the lowercase hex
// SHA-1 of their content, written once (0644 before the umask) and never rewritten.

// New content is written under this sub-directory of the store and renamed into place, so no
// partial file ever stands under a digest name. The janitor only removes non-directory entries
// at the top level, so it never touches files being written.
inline constexpr std::string_view IncomingDir = ".incoming";

// Pieces of this size are read from archives and written to the store.
inline constexpr std::size_t ChunkBytes = 256 * 1024;

struct StoredFile {
  std::string Hash;  // 40 lowercase hex digits
  std::int64_t Size = 0;
};

// `path` lexically cleaned: repeated separators and "." elements removed, ".." resolved against
// the element before it ("" becomes ".").
std::string CleanPath(std::string_view path);

// Where the content of digest `hash` lives: the store directory and the digest, cleaned.
std::string StoreFilePath(std::string_view storagePath, std::string_view hash);

// Streams one file's content into the store: Write() hashes each piece and appends it to a
// temporary file under <store>/.incoming/; Commit() gives it its digest name unless a file of that
// name is already present, in which case the present file is left exactly as it is. A writer
// that is destroyed before a successful Commit() removes its temporary file.
//
// A failure to create or write the temporary file does not stop the stream: hashing goes on, and
// Commit() reports "failed to save file <digest>: <cause>" only if the content is not already in
// the store.
class StoreWriter {
 public:
  explicit StoreWriter(std::string storagePath);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  void Write(std::string_view piece);
  base::Result<StoredFile> Commit();
  // As Commit(), but `accept` sees the digest and size first; its error discards the content
  // (nothing is stored or reported as stored) and is returned unchanged.
  using Acceptance = std::function<base::Result<void>(const StoredFile&)>;
  base::Result<StoredFile> Commit(const Acceptance& accept);

 private:
  void open();
  void discard();

  std::string storagePath_;
  crypto::Sha1Hasher hasher_;
  std::int64_t size_ = 0;
  int fd_ = -1;
  std::string tempPath_;
  std::optional<base::Error> failed_;
  bool opened_ = false;
  bool done_ = false;
};

}  // namespace importer
