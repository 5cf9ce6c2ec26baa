#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/crypto/sha1.h"
#include "lib/files/content_dir.h"
#include "lib/zip/zip.h"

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

// A readable byte stream: fills up to out.size() bytes and returns how many, 0 at the end.
using ByteReader = std::function<base::Result<std::size_t>(std::span<char> out)>;

// Streams one file's content into the store: Write() hashes each piece and appends it to a
// temporary file under <store>/.incoming/; Commit() gives it its digest name unless a file of that
// name is already present, in which case the present file is left exactly as it is. The file is
// flushed to disk before it gets its name and the store directory after, so a digest name always
// stands for complete content that survives a power cut: at once, or with a `batch`, once the
// batch is finished. A writer that is destroyed before a successful Commit() removes its
// temporary file.
//
// A failure to create or write the temporary file does not stop the stream: hashing goes on, and
// Commit() reports "failed to save file <digest>: <cause>" only if the content is not already in
// the store.
class StoreWriter {
 public:
  explicit StoreWriter(std::string storagePath, files::PlaceBatch* batch = nullptr);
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

  std::string storagePath_;
  files::PlaceBatch* batch_;
  crypto::Sha1Hasher hasher_;
  std::int64_t size_ = 0;
  std::optional<files::ContentWriter> out_;
  std::optional<base::Error> failed_;
  bool opened_ = false;
  bool done_ = false;
};

// The store as an import writes to it. Placing each file on its own, Put() returns once the file
// is on disk under its name. Placing a batch, the files wait under their temporary names and
// Finish() flushes them together and names them (files::PlaceBatch): a flush per file, one after
// the other, would cost an import of a few thousand files several times its own time. Finish()
// comes before the import's rows are committed, on every way out of the import (what was stored
// before a failure stays stored).
class FileStore {
 public:
  enum class Placing { EachFile, Batch };

  explicit FileStore(std::string storagePath, Placing placing = Placing::EachFile);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Streams the content into the store in pieces of ChunkBytes (never holding the whole file)
  // and returns its digest and size. A read failure is returned unchanged; a store failure is
  // "failed to save file <digest>: <cause>".
  base::Result<StoredFile> Put(const ByteReader& read);
  base::Result<StoredFile> Put(zip::EntryReader& entry);
  // A writer for content that arrives in pieces of its own (a download).
  StoreWriter Writer();

  // Waits for the batch (a no-op when placing each file): its first failure, "failed to save
  // file <digest>: <cause>", or the store directory's flush failing.
  base::Result<void> Finish();

  const std::string& StoragePath() const { return storagePath_; }

 private:
  std::string storagePath_;
  std::optional<files::PlaceBatch> batch_;
};

// Runs `import` (a function of a FileStore& returning a base::Result) with a store that places a
// batch, and finishes the batch on every way out: the import's failure first, else the batch's.
template <class Import>
auto ImportWithBatch(const std::string& storagePath, Import&& import)
    -> decltype(import(std::declval<FileStore&>())) {
  FileStore store(storagePath, FileStore::Placing::Batch);
  auto files = import(store);
  auto finished = store.Finish();
  if (!files) return base::Fail(files.error());
  if (!finished) return base::Fail(finished.error());
  return files;
}

}  // namespace importer
