/*
 * Writes content into a directory under the SHA-1 of its bytes. FileStore::Put pulls pieces from a
 * reader into a StoreWriter, which hashes them and spools them to a temporary file; Commit then
 * derives the name and either places the file at once or hands it to the batch. A store error is
 * kept in failed_ until Commit, because the digest that decides whether it matters is known only
 * then.
 */
#include "core/importer/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "lib/files/error.h"

namespace importer {

namespace {

// lstat does not follow links, so even a dangling symlink counts as present; a failing lstat
// counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

files::ContentDir contentDir(const std::string& storagePath) {
  return files::ContentDir{
      .Dir = storagePath,
      .TempDir = StoreFilePath(storagePath, IncomingDir),
      .TempPattern = "*.tmp",
      .Mode = 0644,  // before the umask: the final file keeps these bits
  };
}

}  // namespace

// Builds the result from a stack of elements: "a/../../b" becomes "../b", while "/a/../../b"
// becomes "/b", since nothing lies above the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements that cannot be resolved (relative paths only)
  // The bound is inclusive so that start may equal size() after a trailing slash; that last
  // element is empty and skipped.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements past the first dotdots ones are real names that ".." can cancel.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i].data(), parts[i].size());
  }
  return out;
}

std::string StoreFilePath(std::string_view storagePath, std::string_view hash) {
  std::string joined(storagePath);
  joined += '/';
  joined += hash;
  return CleanPath(joined);
}

StoreWriter::StoreWriter(std::string storagePath, files::PlaceBatch* batch)
    : storagePath_(std::move(storagePath)), batch_(batch) {}

// Runs once per writer: opened_ is set first, so a failure is remembered in failed_ and not
// retried for each piece.
void StoreWriter::open() {
  opened_ = true;
  files::ContentDir dir = contentDir(storagePath_);
  auto out = files::ContentWriter::Create(dir);
  if (!out && files::ErrnoOf(out.error()) == ENOENT) {
    // The sub-directory is made on first use; the store itself must exist already.
    if (::mkdir(dir.TempDir.c_str(), 0755) != 0 && errno != EEXIST) {
      failed_ = files::SysError("mkdir", dir.TempDir, errno);
      return;
    }
    out = files::ContentWriter::Create(dir);
  }
  if (!out) {
    failed_ = out.error();
    return;
  }
  out_.emplace(std::move(*out));
}

void StoreWriter::Write(std::string_view piece) {
  hasher_.Update(piece);
  size_ += static_cast<std::int64_t>(piece.size());
  if (!opened_) open();
  if (failed_) return;
  if (auto r = out_->Write(piece); !r) {
    failed_ = r.error();
    out_.reset();
  }
}

base::Result<StoredFile> StoreWriter::Commit() { return Commit(nullptr); }

// A writer commits once, even if accept refuses. accept runs before the late open() below, so
// refused empty content never creates a temporary file.
base::Result<StoredFile> StoreWriter::Commit(const Acceptance& accept) {
  if (done_) return base::Fail("store writer already committed");
  done_ = true;
  StoredFile out{hasher_.FinishHex(), size_};
  if (accept) {
    if (auto r = accept(out); !r) {
      out_.reset();  // the temporary file goes with its writer
      return base::Fail(r.error());
    }
  }
  if (!opened_) open();  // empty content still gets its file
  std::string target = StoreFilePath(storagePath_, out.Hash);
  std::string context = fmt::format("failed to save file {}", out.Hash);

  if (failed_) {
    out_.reset();
    // Content that is already stored needs no writing.
    if (exists(target)) return out;
    return base::Fail(base::Error::WithCause(context + ": " + failed_->Text(), *failed_));
  }
  // Success here means queued: a later failure to place the file comes out of Finish(), with
  // context naming the digest.
  if (batch_ != nullptr) {
    out_->PlaceLater(target, *batch_, std::move(context));
    out_.reset();
    return out;
  }
  auto placed = out_->Place(target);
  out_.reset();
  if (!placed) return base::Fail(base::Wrap(context, placed.error()));
  return out;
}

FileStore::FileStore(std::string storagePath, Placing placing)
    : storagePath_(std::move(storagePath)) {
  if (placing == Placing::Batch) batch_.emplace(storagePath_);
}

// A read of 0 bytes ends the content, so a reader must not return 0 earlier. On a read error the
// uncommitted writer goes out of scope and takes its temporary file along.
base::Result<StoredFile> FileStore::Put(const ByteReader& read) {
  StoreWriter writer = Writer();
  std::unique_ptr<char[]> buf(new char[ChunkBytes]);
  for (;;) {
    auto n = read(std::span<char>(buf.get(), ChunkBytes));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    writer.Write(std::string_view(buf.get(), *n));
  }
  return writer.Commit();
}

base::Result<StoredFile> FileStore::Put(zip::EntryReader& entry) {
  return Put([&entry](std::span<char> out) { return entry.Read(out); });
}

// The writer keeps a pointer to batch_ inside this object, so it must not outlive the store.
StoreWriter FileStore::Writer() { return StoreWriter(storagePath_, batch_ ? &*batch_ : nullptr); }

base::Result<void> FileStore::Finish() {
  if (!batch_) return {};
  return batch_->Finish();
}

}  // namespace importer
