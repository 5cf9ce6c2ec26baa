/*
 * Feeds the store from readers made in memory and inspects the resulting files with stat and
 * directory listings. Content waits in a temporary file under .incoming and then takes its digest
 * as its name; content already present is left as it is. processFile does this for one content at
 * a time, while a FileStore batch postpones the naming until Finish. Leftovers in .incoming are
 * looked for after successes and failures alike.
 */
#include "core/importer/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/importer/simple_zip.h"
#include "support.h"

namespace {

using namespace testsupport;
using importer::SimpleZipImporter;

// Hands out `data` in pieces of at most `piece` bytes, then fails with `failure` if given.
importer::ByteReader Pieces(std::string data, std::size_t piece,
                            std::optional<std::string> failure = std::nullopt) {
  // The position is on the heap because the lambda's by-value captures are const. Copies of a
  // reader share it, so the data is handed out once and every processFile call needs a new reader.
  auto pos = std::make_shared<std::size_t>(0);
  return [=](std::span<char> out) -> base::Result<std::size_t> {
    // A result of 0 means the end, so a failure comes only after all the data: "partial" in pieces
    // of 2 gives 2, 2, 2, 1 and then the error.
    if (*pos == data.size()) {
      if (failure) return base::Fail(*failure);
      return 0;
    }
    std::size_t n = std::min({piece, out.size(), data.size() - *pos});
    std::copy_n(data.data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

// Sets the file mode mask, which the whole process shares, and puts the old one back when the
// scope ends, even if an ASSERT leaves the test early.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

// In a/../../b the first .. cancels a and the second has nothing left to cancel, so it stays.
// Directly under the root it is dropped, as / has no parent.
TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/store/abc", "/store/abc"},
      {"/store//abc", "/store/abc"},
      {"/store/./abc", "/store/abc"},
      {"/store/x/../abc", "/store/abc"},
      {"/store/", "/store"},
      {"store/abc", "store/abc"},
      {"./store", "store"},
      {"../store/abc", "../store/abc"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"mods/../x.jar", "x.jar"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(importer::CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(importer::StoreFilePath("/srv/store/", "ab"), "/srv/store/ab");
}

TEST(ProcessFile, StoresContentUnderItsDigestWith0644) {
  // With mask 0 the stored bits are those the code asked for. Under the common mask 022 a file
  // made with 0666 would also come out as 0644 and pass by accident.
  Umask umask(0);
  TempDir store;
  SimpleZipImporter imp(store.Str());
  std::string data(1 << 20, 'q');
  data += "tail";
  auto r = imp.processFile(Pieces(data, 7919));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Hash, Sha1Hex(data));
  EXPECT_EQ(r->Size, static_cast<std::int64_t>(data.size()));
  auto path = store.Path() / r->Hash;
  EXPECT_EQ(ReadFile(path), data);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the digest and the (now empty) sub-directory for files being written remain.
  EXPECT_EQ(List(store.Path()), (std::vector<std::string>{".incoming", r->Hash}));
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
}

TEST(ProcessFile, EmptyContentGetsTheEmptyDigest) {
  TempDir store;
  auto r = SimpleZipImporter(store.Str()).processFile(Pieces("", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Hash, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(ReadFile(store.Path() / r->Hash), "");
}

TEST(ProcessFile, PresentFileIsNotRewritten) {
  TempDir store;
  SimpleZipImporter imp(store.Str());
  auto first = imp.processFile(Pieces("same bytes", 3));
  ASSERT_TRUE(first);
  auto path = store.Path() / first->Hash;
  // An old time and other bits make any rewrite visible.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Other piece sizes must give the same digest. The inode shows that no new file was renamed over
  // the old one, and the 0600 bits show that the mode is not set back to 0644.
  auto second = imp.processFile(Pieces("same bytes", 5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Hash, first->Hash);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
}

TEST(ProcessFile, ReadFailureIsReturnedUnchangedAndLeavesNothing) {
  TempDir store;
  auto r = SimpleZipImporter(store.Str()).processFile(Pieces("partial", 2, "disk on fire"));
  ASSERT_FALSE(r);
  // A reader's error gets no "failed to save file" prefix, unlike an error of the store.
  EXPECT_EQ(r.error().Text(), "disk on fire");
  EXPECT_EQ(List(store.Path()), std::vector<std::string>{".incoming"});
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
}

TEST(ProcessFile, MissingStoreFailsWithTheDigest) {
  TempDir parent;
  std::string missing = (parent.Path() / "nope").string();
  auto r = SimpleZipImporter(missing).processFile(Pieces("abc", 1));
  ASSERT_FALSE(r);
  // The digest in the message covers the whole content, so reading goes on to the end even though
  // nothing can be written. The missing store directory is not created.
  EXPECT_TRUE(r.error().Text().starts_with("failed to save file " + Sha1Hex("abc") + ": "))
      << r.error().Text();
  EXPECT_TRUE(r.error().Cause().has_value());
  EXPECT_FALSE(fs::exists(missing));
}

TEST(ProcessFile, UnwritableStoreStillAcceptsPresentContent) {
  TempDir store;
  WriteFile(store.Path() / Sha1Hex("known"), "known");
  // A plain file where the sub-directory belongs makes every new write fail, even for root.
  WriteFile(store.Path() / ".incoming", "");
  SimpleZipImporter imp(store.Str());

  // Whether the content is present is known only after all of it has been read, so a failed write
  // must not end the call before the digest is looked up.
  auto present = imp.processFile(Pieces("known", 2));
  ASSERT_TRUE(present) << present.error().Text();
  EXPECT_EQ(present->Hash, Sha1Hex("known"));

  auto fresh = imp.processFile(Pieces("unknown", 2));
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().Text().starts_with("failed to save file " + Sha1Hex("unknown") + ": "))
      << fresh.error().Text();
  EXPECT_FALSE(fs::exists(store.Path() / Sha1Hex("unknown")));
}

TEST(ProcessFile, ConcurrentWritersOfOneContentBothSucceed) {
  TempDir store;
  std::string data(3 << 20, 'z');
  std::vector<std::thread> threads;
  // Each result starts as a failure, so one that was never assigned is noticed. Every thread
  // writes its own element and the vector keeps its size, so no lock is needed; the results are
  // read after the joins.
  std::vector<base::Result<importer::StoredFile>> results(8, base::Fail("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back(
        [&, i] { results[i] = SimpleZipImporter(store.Str()).processFile(Pieces(data, 65536)); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Hash, Sha1Hex(data));
  }
  EXPECT_EQ(List(store.Path()), (std::vector<std::string>{".incoming", Sha1Hex(data)}));
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
  EXPECT_EQ(ReadFile(store.Path() / Sha1Hex(data)), data);
}

TEST(StoreWriter, DroppedWriterRemovesItsTemporaryFile) {
  TempDir store;
  {
    importer::StoreWriter w(store.Str());
    w.Write("half of it");
    // Proves there was a file to remove; without it the checks after the scope would show nothing.
    EXPECT_EQ(List(store.Path() / ".incoming").size(), 1u);
  }
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
  EXPECT_EQ(List(store.Path()), std::vector<std::string>{".incoming"});
}

// An import's files wait under temporary names until the batch is finished, then all get their
// digest names at once; content already stored is left alone, and content put twice is one file.
TEST(FileStore, BatchNamesTheFilesWhenItFinishes) {
  Umask umask(0);
  TempDir store;
  WriteFile(store.Path() / Sha1Hex("known"), "known");
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (store.Path() / Sha1Hex("known")).c_str(), times, 0), 0);

  importer::FileStore batch(store.Str(), importer::FileStore::Placing::Batch);
  for (std::string content : {"one", "two", "one", "known"}) {
    auto r = batch.Put(Pieces(content, 2));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Hash, Sha1Hex(content));
  }
  // Four puts leave two temporary files: the second "one" adds none, and "known" is already in the
  // store. Put returns the digests at once, though new files cannot be found under them before
  // Finish.
  EXPECT_EQ(List(store.Path()), (std::vector<std::string>{".incoming", Sha1Hex("known")}));
  EXPECT_EQ(List(store.Path() / ".incoming").size(), 2u);

  ASSERT_TRUE(batch.Finish());
  std::vector<std::string> want = {".incoming", Sha1Hex("known"), Sha1Hex("one"), Sha1Hex("two")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(store.Path()), want);
  EXPECT_TRUE(List(store.Path() / ".incoming").empty());
  EXPECT_EQ(ReadFile(store.Path() / Sha1Hex("two")), "two");
  struct stat st;
  ASSERT_EQ(::stat((store.Path() / Sha1Hex("one")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((store.Path() / Sha1Hex("known")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
}

}  // namespace
