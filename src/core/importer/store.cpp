#include "core/importer/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "core/importer/importer.h"

namespace importer {

namespace {

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error::WithCause(
      fmt::format("{} {}: {}", op, path, std::generic_category().message(err)), ErrLocalFiles);
}

std::string randomName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}.tmp", rng());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives `from` the name `to` unless `to` exists. Returns 0, EEXIST, or the failure's errno.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err == EEXIST) return EEXIST;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return err;
  // Nor hard links: test, then rename (a racing writer holds the same bytes).
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements that cannot be resolved (relative paths only)
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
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

StoreWriter::StoreWriter(std::string storagePath) : storagePath_(std::move(storagePath)) {}

StoreWriter::~StoreWriter() { discard(); }

void StoreWriter::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

void StoreWriter::open() {
  opened_ = true;
  std::string dir = StoreFilePath(storagePath_, IncomingDir);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/" + randomName();
    // 0644 before the umask: the final file keeps these bits.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd_ = fd;
      tempPath_ = std::move(path);
      return;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) {
      // The sub-directory is made on first use; the store itself must exist already.
      if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) continue;
      failed_ = sysError("mkdir", dir, errno);
      return;
    }
    failed_ = sysError("open", path, err);
    return;
  }
  failed_ = sysError("open", dir + "/*.tmp", EEXIST);
}

void StoreWriter::Write(std::string_view piece) {
  hasher_.Update(piece);
  size_ += static_cast<std::int64_t>(piece.size());
  if (!opened_) open();
  if (failed_) return;
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = sysError("write", tempPath_, errno);
      discard();
      return;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}

base::Result<StoredFile> StoreWriter::Commit() {
  if (done_) return base::Fail("store writer already committed");
  done_ = true;
  if (!opened_) open();  // empty content still gets its file
  StoredFile out{hasher_.FinishHex(), size_};
  std::string target = StoreFilePath(storagePath_, out.Hash);
  auto saveFailed = [&](const base::Error& cause) {
    discard();
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to save file {}: {}", out.Hash, cause.Text()), cause));
  };

  if (!failed_ && ::close(fd_) != 0) {
    fd_ = -1;
    failed_ = sysError("close", tempPath_, errno);
  }
  fd_ = -1;
  if (failed_) {
    // Content that is already stored needs no writing.
    if (exists(target)) {
      discard();
      return out;
    }
    return saveFailed(*failed_);
  }
  int err = renameNoReplace(tempPath_, target);
  if (err == EEXIST) {
    discard();
    return out;
  }
  if (err != 0) return saveFailed(sysError("rename", tempPath_, err));
  tempPath_.clear();
  return out;
}

}  // namespace importer
