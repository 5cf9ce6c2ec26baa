/*
 * Creates files under random names and owns the descriptor and the name until each is given up.
 * Two fields carry that ownership: fd_ is -1 when no descriptor is held, and named_ is true while
 * the name is still to be removed. A move clears both in the source, so that only one value closes
 * and unlinks. The destructor and move assignment clean up through Remove, which does nothing the
 * second time.
 */
#include "lib/files/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "lib/files/durable.h"
#include "lib/files/error.h"
#include "lib/files/io.h"

namespace files {

namespace {

// Names taken by someone else are passed over this many times before giving up.
constexpr int kAttempts = 1000;

std::string randomDigits() {
  // Each thread has its own generator, so no lock is needed. Uniqueness does not rest on the
  // digits: Create notices a clash and draws again.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

}  // namespace

base::Result<TempFile> TempFile::Create(std::string_view dir, std::string_view pattern,
                                        mode_t mode) {
  std::size_t star = pattern.rfind('*');
  // Only the last star counts: "a*b*.tmp" gives the head "a*b" and the tail ".tmp".
  std::string_view head = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view tail = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  // No directory is no place: not the root's, nor the working directory's.
  if (dir.empty()) return base::Fail(SysError("open", pattern, ENOENT));
  std::string base(dir);
  base += '/';
  base += head;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = base + randomDigits();
    path += tail;
    // O_EXCL makes the call fail with EEXIST when anything stands at the path, even a symbolic
    // link. That is the one error worth another name; others, such as a missing directory, would
    // come back each time.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST) return base::Fail(SysError("open", path, errno));
  }
  // Shows the star in place of the digits, as no single path is to blame.
  std::string path = base + "*";
  path += tail;
  return base::Fail(SysError("open", path, EEXIST));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), named_(other.named_) {
  other.fd_ = -1;
  other.named_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its descriptor and name are overwritten, or nothing
    // would close or remove it.
    Remove();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    named_ = other.named_;
    other.fd_ = -1;
    other.named_ = false;
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

base::Result<void> TempFile::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

base::Result<void> TempFile::Sync() { return files::Sync(fd_, path_); }

base::Result<void> TempFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone whatever close() says (Linux), so it is never closed twice.
  if (::close(fd) != 0) return base::Fail(SysError("close", path_, errno));
  return {};
}

void TempFile::Unlink() {
  if (named_) ::unlink(path_.c_str());
  named_ = false;
}

std::string TempFile::Keep() {
  named_ = false;
  return path_;
}

base::Result<bool> TempFile::RenameNoReplace(const std::string& target) {
  auto renamed = files::RenameNoReplace(path_, target);
  // path_ still holds the old name, which another file may take from now on; clearing the flag
  // keeps Unlink() away from it.
  if (renamed && *renamed) named_ = false;
  return renamed;
}

void TempFile::Remove() {
  (void)Close();
  Unlink();
}

}  // namespace files
