#include "core/file_janitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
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

// --- leftovers ---

using SysClock = std::chrono::system_clock;

struct FileFacts {
  bool Regular = false;
  bool Own = false;  // owned by the process's user
  // The later of its modification and access times: a skin upload that relies on a file which
  // is there already sets its access time.
  SysClock::time_point Used;
};

SysClock::time_point timeOf(const struct timespec& t) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// What lstat says of `path`, or nullopt when it is gone (or cannot be looked at).
std::optional<FileFacts> facts(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileFacts f;
  f.Regular = S_ISREG(st.st_mode);
  f.Own = st.st_uid == ::geteuid();
  f.Used = std::max(timeOf(st.st_mtim), timeOf(st.st_atim));
  return f;
}

// Old enough to be a leftover: a file used in the future (a clock set back) is not.
bool leftover(const FileFacts& f, SysClock::time_point now) {
  return f.Regular && f.Used <= now - LeftoverAge;
}

bool isDigest(std::string_view name) {
  if (name.size() != 40) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isStoreTemporary(std::string_view name) { return name.ends_with(".tmp"); }

bool isTextureTemporary(std::string_view name) {
  return (name.starts_with(".upload-") || name.starts_with(".removing-")) && name.ends_with(".tmp");
}

// `prefix`, decimal digits, `suffix`: the names files::TempFile gives.
bool isTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Temporary archives (importer::CreateTempArchive) and spool files of the multipart parser.
bool isTempDirTemporary(std::string_view name) {
  return isTempName(name, "modpack-", ".zip") || isTempName(name, "multipart-", "");
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return importer::CleanPath(dir + "/" + std::string(name));
}

// The entries of a directory that may not exist (yet): absent counts as empty.
std::optional<std::vector<Entry>> listIfPresent(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto entries = listDir(dir);
  if (!entries) {
    logging::Printf("Janitor: Error reading directory {}: {}", dir, entries.error());
    return std::nullopt;
  }
  return std::move(*entries);
}

void removeTemporary(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    logging::Printf("Janitor: Removed leftover temporary file {}", path);
  } else if (errno != ENOENT) {
    logging::Printf("Janitor: Failed to remove leftover file {}: {}", path,
                    sysError("remove", path, errno));
  }
}

void sweepTemporaries(const std::string& dir, bool (*isTemporary)(std::string_view), bool ownOnly,
                      SysClock::time_point now) {
  auto entries = listIfPresent(dir);
  if (!entries) return;
  for (const Entry& e : *entries) {
    if (e.IsDir || !isTemporary(e.Name)) continue;
    std::string path = joinPath(dir, e.Name);
    auto f = facts(path);
    if (f && leftover(*f, now) && (f->Own || !ownOnly)) removeTemporary(path);
  }
}

std::string asideName(const std::string& dir) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}/.removing-{:016x}.tmp", dir, rng());
}

// Puts a file renamed aside back under its name; when a newer copy stands there already (the
// same bytes, by its name), the one aside goes.
void putBack(const std::string& aside, const std::string& path) {
  int err = 0;
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (err == EINVAL || err == ENOSYS) {
      err = ::link(aside.c_str(), path.c_str()) == 0 ? 0 : errno;
      if (err == 0) ::unlink(aside.c_str());
    }
  }
  if (err == EEXIST)
    ::unlink(aside.c_str());
  else if (err != 0)
    logging::Printf("Janitor: Failed to put back texture file {}: {}", path,
                    sysError("rename", aside, err));
}

// Texture files that no profile names and that are old: each is renamed aside first and removed
// only if it is still old then. An upload that relies on a file of that name marks it before
// its row names it, so a file marked before the rename is found fresh aside and goes back; an
// upload that comes after the rename finds no file and writes it anew (and one that marked it
// in the very instant of the rename writes it again once its row is written).
void sweepTextures(const std::string& dir, const std::unordered_set<std::string>& used,
                   SysClock::time_point now) {
  auto entries = listIfPresent(dir);
  if (!entries) return;
  for (const Entry& e : *entries) {
    if (e.IsDir || !isDigest(e.Name) || used.contains(e.Name)) continue;
    std::string path = joinPath(dir, e.Name);
    auto f = facts(path);
    if (!f || !leftover(*f, now)) continue;
    std::string aside = asideName(dir);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno != ENOENT)
        logging::Printf("Janitor: Failed to remove unreferenced texture file {}: {}", path,
                        sysError("rename", path, errno));
      continue;
    }
    auto moved = facts(aside);
    if (moved && leftover(*moved, now)) {
      if (::unlink(aside.c_str()) == 0) {
        logging::Printf("Janitor: Removed unreferenced texture file {}", path);
        continue;
      }
      logging::Printf("Janitor: Failed to remove unreferenced texture file {}: {}", path,
                      sysError("remove", aside, errno));
    }
    putBack(aside, path);
  }
}

void sweepLeftovers(const LeftoverPaths& paths, const std::unordered_set<std::string>* used) {
  auto now = SysClock::now();
  sweepTemporaries(joinPath(paths.Store, importer::IncomingDir), isStoreTemporary, false, now);
  if (!paths.Textures.empty()) {
    if (used != nullptr) sweepTextures(paths.Textures, *used, now);
    sweepTemporaries(paths.Textures, isTextureTemporary, false, now);
  }
  // The temporary directory is shared with everyone else's files.
  sweepTemporaries(paths.Temp, isTempDirTemporary, true, now);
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

awaitable<void> LeftoverJanitor::Sweep(const base::Context& ctx) const {
  std::optional<std::unordered_set<std::string>> used;
  if (!Paths.Textures.empty()) {
    auto hashes = co_await UserRepo.GetAllTextureHashes(ctx);
    if (hashes)
      used = std::move(*hashes);
    else if (!ctx.Cancelled())
      logging::Printf("Janitor: Error getting texture hashes from DB: {}", hashes.error());
  }
  if (ctx.Cancelled()) co_return;
  auto sweeping = [this, &used] {
    sweepLeftovers(Paths, used ? &*used : nullptr);
    return 0;
  };
  co_await base::Offload(Blocking, sweeping);
}

awaitable<void> LeftoverJanitor::Start(base::Context ctx,
                                       std::chrono::steady_clock::duration interval) const {
  // The loop runs on a strand, where the cancellation reaches its timer from another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = [](const LeftoverJanitor& self, base::Context ctx,
                 std::chrono::steady_clock::duration interval) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto stopWaiting = ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    while (!ctx.Cancelled()) {
      co_await self.Sweep(ctx);
      if (ctx.Cancelled()) break;
      timer->expires_after(interval);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto task = loop(*this, std::move(ctx), interval);
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace core
