/*
 * Carries reads and writes through interruptions and short transfers. One helper repeats a call
 * that a signal broke off; the writing functions drop from their view what each call took, and
 * ReadAll appends pieces to a string until a read returns 0. The `name` argument serves only the
 * error messages. Descriptors passed in stay open, while ReadFile opens and closes its own.
 */
#include "lib/files/io.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files/error.h"

namespace files {

namespace {

// Pieces read at a time by ReadAll.
constexpr std::size_t kReadPiece = 64 * 1024;

// Runs one transfer call until it is not interrupted by a signal.
template <class Call>
ssize_t retried(Call call) {
  for (;;) {
    ssize_t n = call();
    // errno means something only after a negative result, so `n` is tested first. The caller still
    // finds the errno of the last call when it builds its error.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

base::Result<void> WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = retried([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return base::Fail(SysError("write", name, errno));
    // No progress and no error would repeat for ever.
    if (n == 0) return base::Fail(SysError("write", name, EIO));
    // A short write leaves the rest for the next round: of 10 bytes with 4 taken, 6 remain.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> PWriteAll(int fd, std::string_view data, std::uint64_t offset,
                             std::string_view name) {
  while (!data.empty()) {
    ssize_t n =
        retried([&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
    if (n < 0) return base::Fail(SysError("write", name, errno));
    if (n == 0) return base::Fail(SysError("write", name, EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset must move along with the data: 10 bytes for offset 100, with 4 written, go on as
    // 6 bytes at 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Result<std::size_t> Read(int fd, std::span<char> out, std::string_view name) {
  ssize_t n = retried([&] { return ::read(fd, out.data(), out.size()); });
  if (n < 0) return base::Fail(SysError("read", name, errno));
  // This may be less than out.size() before the end as well, so a caller that needs a full buffer
  // has to loop.
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t> PRead(int fd, std::span<char> out, std::uint64_t offset,
                                std::string_view name) {
  ssize_t n =
      retried([&] { return ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset)); });
  if (n < 0) return base::Fail(SysError("read", name, errno));
  return static_cast<std::size_t>(n);
}

base::Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string data;
  for (;;) {
    std::size_t at = data.size();
    // Grown first so that the read can fill the string directly, then cut back to what arrived: a
    // first read of 100 bytes leaves a size of 100.
    data.resize(at + kReadPiece);
    auto n = Read(fd, std::span<char>(data.data() + at, kReadPiece), name);
    if (!n) return base::Fail(n.error());
    data.resize(at + *n);
    // Only a read of 0 ends the loop, since a pipe may return short pieces long before its end.
    if (*n == 0) return data;
  }
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  // Kept in a variable so that the descriptor is closed after a failed read too.
  auto data = ReadAll(fd, path);
  ::close(fd);
  return data;
}

}  // namespace files
