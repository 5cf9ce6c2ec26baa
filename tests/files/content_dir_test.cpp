/*
 * Checks how content gets its final name in two steps: a ContentWriter fills a temporary file in
 * .incoming, then Place, or PlaceLater with a PlaceBatch, renames it into the store. The tests use
 * real files and judge by what remains: named files, their bytes and leftover temporaries. A name
 * already taken counts as success with the value false, and the existing file wins. Place acts at
 * once, while a batch holds its temporaries until Finish or its destruction.
 */
#include "lib/files/content_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "lib/files/error.h"
#include "support.h"

namespace {

using namespace filestest;
using files::ContentDir;
using files::ContentWriter;
using files::PlaceBatch;

class ContentDirTest : public ::testing::Test {
 protected:
  // Create fails with ENOENT when the temporary directory is missing, so it has to exist before
  // the first writer.
  void SetUp() override { fs::create_directory(incoming()); }
  fs::path incoming() const { return store_.Path() / ".incoming"; }
  ContentDir Dir(mode_t mode = 0644) const {
    return ContentDir{
        .Dir = store_.Str(), .TempDir = incoming().string(), .TempPattern = "*.tmp", .Mode = mode};
  }
  // Feeds the content in pieces of at most 1000 bytes, so 5000 bytes take five Write calls and
  // empty content takes none. Failures throw because ASSERT macros work only in functions
  // returning void.
  ContentWriter Written(std::string_view content, const ContentDir& dir) {
    auto w = ContentWriter::Create(dir);
    if (!w) throw std::runtime_error(w.error().Text());
    for (std::size_t at = 0; at < content.size(); at += 1000)
      if (!w->Write(content.substr(at, 1000))) throw std::runtime_error("write");
    return std::move(*w);
  }
  std::string Target(std::string_view name) const { return store_ / name; }
  // The named files, without the directory of temporary ones.
  std::vector<std::string> Named() const {
    auto names = List(store_.Path());
    std::erase(names, ".incoming");
    return names;
  }

  TempDir store_;
};

TEST_F(ContentDirTest, PlaceGivesTheNameWithTheModeAndLeavesNoTemporary) {
  Umask umask(0);
  for (mode_t mode : {0644, 0666}) {
    // 0644 is 420 in decimal and 0666 is 438, giving digest-420 filled with 'a' (420 % 7 = 0) and
    // digest-438 filled with 'e' (438 % 7 = 4).
    std::string content(5000, static_cast<char>('a' + mode % 7));
    std::string name = "digest-" + std::to_string(mode);
    auto placed = Written(content, Dir(mode)).Place(Target(name));
    ASSERT_TRUE(placed) << placed.error().Text();
    EXPECT_TRUE(*placed);
    EXPECT_EQ(ReadFile(Target(name)), content);
    EXPECT_EQ(Mode(Target(name)), mode);
  }
  EXPECT_TRUE(List(incoming()).empty());
}

TEST_F(ContentDirTest, PresentFileIsNeverRewritten) {
  WriteFile(Target("same"), "present");
  // An old time stamp makes a change visible: rewriting in place would move the mtime to the
  // present, and replacing the file would change the inode.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Target("same").c_str(), times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(Target("same").c_str(), &before), 0);

  auto placed = Written("present", Dir()).Place(Target("same"));
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);
  struct stat after {};
  ASSERT_EQ(::stat(Target("same").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_TRUE(List(incoming()).empty());
}

TEST_F(ContentDirTest, DroppedOrFailedWritesLeaveNothing) {
  {
    // The named variable keeps the writer alive while its temporary is counted; the end of the
    // block destroys it unplaced, which removes the file.
    ContentWriter w = Written("half of it", Dir());
    EXPECT_EQ(List(incoming()).size(), 1u);
  }
  EXPECT_TRUE(List(incoming()).empty());
  // A name in a directory that does not exist cannot be given: nothing stays anywhere.
  auto placed = Written("lost", Dir()).Place(Target("no-dir/x"));
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().Text().starts_with("rename ")) << placed.error().Text();
  EXPECT_TRUE(List(incoming()).empty());
  EXPECT_TRUE(Named().empty());

  ContentDir missing = Dir();
  missing.TempDir = store_ / "missing";
  auto w = ContentWriter::Create(missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(files::ErrnoOf(w.error()), ENOENT);
}

TEST_F(ContentDirTest, ConcurrentWritersOfOneNameAllSucceed) {
  std::string content(1 << 20, 'z');
  std::vector<std::thread> threads;
  // Starting as failures, the slots expose a thread that stored nothing. Each thread assigns only
  // its own element, so the writes need no lock, and the joins come before the reads.
  std::vector<base::Result<bool>> results(8, base::Fail("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Written(content, Dir()).Place(Target("one")); });
  for (auto& t : threads) t.join();
  int placed = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    placed += *r ? 1 : 0;
  }
  EXPECT_EQ(placed, 1);
  EXPECT_EQ(ReadFile(Target("one")), content);
  EXPECT_TRUE(List(incoming()).empty());
}

TEST_F(ContentDirTest, BatchNamesItsFilesOnlyAtTheEnd) {
  WriteFile(Target("present"), "old");
  PlaceBatch batch(store_.Str(), 3);
  for (int i = 0; i < 20; ++i)
    Written("content " + std::to_string(i), Dir())
        .PlaceLater(Target("d" + std::to_string(i)), batch,
                    "failed to save file d" + std::to_string(i));
  Written("content 3 again", Dir()).PlaceLater(Target("d3"), batch, "dup");  // handed over before
  Written("new", Dir()).PlaceLater(Target("present"), batch, "present");     // stands there
  EXPECT_EQ(Named(), std::vector<std::string>{"present"});                   // nothing named yet
  EXPECT_EQ(List(incoming()).size(), 20u);  // the two extra were dropped at once

  auto finished = batch.Finish();
  ASSERT_TRUE(finished) << finished.error().Text();
  EXPECT_EQ(Named().size(), 21u);
  // d3 must read "content 3", not "content 3 again": the first content handed over for a name
  // wins.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ReadFile(Target("d" + std::to_string(i))), "content " + std::to_string(i));
  EXPECT_EQ(ReadFile(Target("present")), "old");
  EXPECT_TRUE(List(incoming()).empty());

  // The batch serves again; an empty one has nothing to do.
  Written("later", Dir()).PlaceLater(Target("later"), batch, "later");
  ASSERT_TRUE(batch.Finish());
  EXPECT_EQ(ReadFile(Target("later")), "later");
  EXPECT_TRUE(batch.Finish());
}

TEST_F(ContentDirTest, BatchFailureIsReportedAndTheOthersArePlaced) {
  PlaceBatch batch(store_.Str());
  Written("first", Dir()).PlaceLater(Target("first"), batch, "failed to save file first");
  // The failing file sits between two good ones, so a batch that gave up there would leave "last"
  // unnamed. The error surfaces in Finish, prefixed with the context passed here.
  Written("lost", Dir()).PlaceLater(Target("no-dir/lost"), batch, "failed to save file lost");
  Written("last", Dir()).PlaceLater(Target("last"), batch, "failed to save file last");
  auto finished = batch.Finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Text().starts_with("failed to save file lost: rename "))
      << finished.error().Text();
  EXPECT_EQ(files::ErrnoOf(finished.error()), ENOENT);
  EXPECT_EQ(Named(), (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(List(incoming()).empty());
}

TEST_F(ContentDirTest, DroppedBatchStillPlacesWhatItWasHanded) {
  {
    // Finish is left out on purpose: the destructor at the end of the block has to do the naming.
    PlaceBatch batch(store_.Str());
    Written("kept", Dir()).PlaceLater(Target("kept"), batch, "kept");
  }
  EXPECT_EQ(ReadFile(Target("kept")), "kept");
  EXPECT_TRUE(List(incoming()).empty());
}

}  // namespace
