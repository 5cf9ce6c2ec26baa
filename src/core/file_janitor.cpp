#include "core/file_janitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/importer/store.h"
#include "lib/base/offload.h"
#include "lib/log/log.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// While imports hold the lock, a run tries again after these pauses (doubling up to the last).
constexpr std::chrono::milliseconds kFirstRetry{20};
constexpr std::chrono::milliseconds kMaxRetry{1000};
// Removals between two checks of the run's lease.
constexpr std::size_t kRemovalBatch = 64;

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::generic_category().message(err));
}

struct Entry {
  std::string Name;
  bool IsDir = false;
};

// Every entry of `dir` (hidden ones included), ordered by name byte for byte. A symbolic link
// counts as what it is, not as its target.
base::Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(sysError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(sysError("readdirent", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

// The entries of the store that no live digest names, in name order.
base::Result<std::vector<std::string>> orphans(const std::string& storagePath,
                                               const std::unordered_set<std::string>& live) {
  auto entries = listDir(storagePath);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> out;
  for (Entry& e : *entries)
    if (!e.IsDir && !live.contains(e.Name)) out.push_back(std::move(e.Name));
  return out;
}

// Removes names[from, to); returns how many went.
int removeOrphans(const std::string& storagePath, const std::vector<std::string>& names,
                  std::size_t from, std::size_t to) {
  int removed = 0;
  for (std::size_t i = from; i < to; ++i) {
    std::string path = importer::StoreFilePath(storagePath, names[i]);
    if (::unlink(path.c_str()) != 0) {
      logging::Printf("Janitor: Failed to remove orphaned file {}: {}", path,
                      sysError("remove", path, errno));
      continue;
    }
    logging::Printf("Janitor: Removed orphaned file {}", path);
    ++removed;
  }
  return removed;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

awaitable<void> FileJanitorService::CleanOrphanedFiles(base::Context ctx) const {
  logging::Print("Janitor: Starting orphaned file cleanup...");

  // Waits for the imports under way; their digests are committed or abandoned by then.
  std::optional<database::StoreLock::Lease> lease;
  for (auto delay = kFirstRetry;;) {
    auto tried = co_await Lock.TryExclusive(ctx);
    if (!tried) {
      logging::Printf("Janitor: Error getting live hashes from DB: {}", tried.error());
      co_return;
    }
    if (*tried) {
      lease.emplace(std::move(**tried));
      break;
    }
    co_await pause(delay);
    delay = std::min(delay * 2, kMaxRetry);
  }

  auto live = co_await ModpackRepo.GetAllFileHashes(ctx);
  if (!live) {
    logging::Printf("Janitor: Error getting live hashes from DB: {}", live.error());
    co_await lease->Release();
    co_return;
  }
  auto listing = [this, &live] { return orphans(StoragePath, *live); };
  auto names = co_await base::Offload(Blocking, listing);
  if (!names) {
    logging::Printf("Janitor: Error reading storage directory {}: {}", StoragePath, names.error());
    co_await lease->Release();
    co_return;
  }
  // The lease may be lost while the run works (its connection dropped), and imports may then
  // store: each batch of removals first checks that it still stands.
  int removed = 0;
  for (std::size_t from = 0; from < names->size(); from += kRemovalBatch) {
    if (auto held = co_await lease->Held(ctx); !held) {
      logging::Printf("Janitor: Stopped before removing more files: {}", held.error());
      co_await lease->Release();
      co_return;
    }
    std::size_t to = std::min(names->size(), from + kRemovalBatch);
    auto removing = [this, &names, from, to] {
      return removeOrphans(StoragePath, *names, from, to);
    };
    removed += co_await base::Offload(Blocking, removing);
  }
  logging::Printf("Janitor: Cleanup complete. Removed {} orphaned files.", removed);
  co_await lease->Release();
}

}  // namespace core
