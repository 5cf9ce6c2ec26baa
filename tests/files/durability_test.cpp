// The order of the calls that make stored content survive a power cut: the file's data flushed
// before it gets its name, the name given without replacing anything, the directory flushed after.
// This executable replaces fsync and renameat2 with wrappers that record each call and then make
// it; libfiles, linked in statically, calls the wrappers.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/files/content_dir.h"
#include "support.h"

namespace {

struct Call {
  std::string Name;  // "fsync" or "rename"
  std::string Path;  // fsync: what the descriptor names; rename: the old name
  std::string To;
  unsigned Flags = 0;
};

std::mutex callsMutex;
std::vector<Call> calls;
bool recording = false;

std::string fdPath(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void record(Call c) {
  std::lock_guard lock(callsMutex);
  if (recording) calls.push_back(std::move(c));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  record({"fsync", fdPath(fd), "", 0});
  return real(fd);
}

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned int flags) noexcept {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
      ::dlsym(RTLD_NEXT, "renameat2"));
  record({"rename", oldPath, newPath, flags});
  return real(oldDir, oldPath, newDir, newPath, flags);
}

namespace {

using namespace filestest;

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(incoming());
    std::lock_guard lock(callsMutex);
    calls.clear();
    recording = true;
  }
  void TearDown() override {
    std::lock_guard lock(callsMutex);
    recording = false;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(callsMutex);
    return calls;
  }
  std::string store() const { return fs::canonical(store_.Path()).string(); }
  std::string incoming() const { return store_ / ".incoming"; }
  files::ContentWriter Written(std::string_view content) {
    auto w = files::ContentWriter::Create(
        {.Dir = store(), .TempDir = incoming(), .TempPattern = "*.tmp", .Mode = 0644});
    if (!w || !w->Write(content)) throw std::runtime_error("write");
    return std::move(*w);
  }

  TempDir store_;
};

TEST_F(Durability, FileFlushedThenNamedThenDirectoryFlushed) {
  std::string target = store() + "/digest";
  auto placed = Written("content").Place(target);
  ASSERT_TRUE(placed && *placed);
  auto c = Calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Name, "fsync");
  EXPECT_TRUE(c[0].Path.starts_with(fs::canonical(incoming()).string() + "/")) << c[0].Path;
  EXPECT_EQ(c[1].Name, "rename");
  EXPECT_EQ(fs::path(c[1].Path).filename(), fs::path(c[0].Path).filename());
  EXPECT_EQ(c[1].To, target);
  EXPECT_EQ(c[1].Flags, static_cast<unsigned>(RENAME_NOREPLACE));
  EXPECT_EQ(c[2].Name, "fsync");
  EXPECT_EQ(c[2].Path, store());

  // Content already under its name costs no flush at all.
  auto again = Written("content").Place(target);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(Durability, BatchFlushesEveryFileBeforeItsNameAndTheDirectoryOnceAtTheEnd) {
  files::PlaceBatch batch(store(), 4);
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i)
    Written("content " + std::to_string(i))
        .PlaceLater(store() + "/d" + std::to_string(i), batch, "context");
  EXPECT_TRUE(Calls().empty());  // nothing happens before the end
  ASSERT_TRUE(batch.Finish());

  auto c = Calls();
  ASSERT_EQ(c.size(), 2u * kFiles + 1);
  std::map<std::string, std::size_t> flushedAt;  // temporary file name -> index of its fsync
  std::size_t lastRename = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].Name == "fsync" && c[i].Path != store()) flushedAt[fs::path(c[i].Path).filename()] = i;
    if (c[i].Name != "rename") continue;
    lastRename = i;
    EXPECT_EQ(c[i].Flags, static_cast<unsigned>(RENAME_NOREPLACE));
    auto flushed = flushedAt.find(fs::path(c[i].Path).filename());
    ASSERT_NE(flushed, flushedAt.end()) << c[i].Path << " named before it was flushed";
    EXPECT_LT(flushed->second, i);
  }
  EXPECT_EQ(flushedAt.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(c.back().Name, "fsync");
  EXPECT_EQ(c.back().Path, store());
  EXPECT_LT(lastRename, c.size() - 1);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadFile(store() + "/d" + std::to_string(i)), "content " + std::to_string(i));
}

}  // namespace
