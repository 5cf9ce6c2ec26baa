/*
 * Runs the importer over small archives and compares the list it returns, its error and the names
 * left in the store. Each archive is described as a JSON array, built by Zip and imported into the
 * fixture's store_. A successful import gives one record per file in archive order, with the
 * content kept under its SHA-1 digest, so the checks go from a record's hash to a file in the
 * store. A refused archive must leave the store empty, whereas a damaged entry leaves what came
 * before it.
 */
#include "core/importer/simple_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace {

using namespace testsupport;
using boost::json::array;
using boost::json::object;
using importer::SimpleZipImporter;
using models::ModpackFile;

// The upper 16 bits of an entry's external attributes hold the Unix mode with its type bits:
// 040755 is a directory and becomes 0x41ED0000. The low byte stays free for the MS-DOS attributes,
// where 0x10 marks a directory.
constexpr std::uint32_t UnixDir = 040755u << 16;
constexpr std::uint32_t UnixFile = 0100644u << 16;

class SimpleZipTest : public ArchiveTest {
 protected:
  // An import refused early may never have made .incoming, so its absence passes too.
  void ExpectNoTemporaries() const {
    if (fs::exists(store_.Path() / ".incoming")) {
      EXPECT_TRUE(List(store_.Path() / ".incoming").empty());
    }
  }
};

// Builds the record an import should return. Records are compared whole, so the first and last
// members must come back as 0 and empty.
ModpackFile File(std::string path, std::string_view content) {
  return ModpackFile{0, std::move(path), Sha1Hex(content),
                     static_cast<std::int64_t>(content.size()), ""};
}

TEST_F(SimpleZipTest, TakesEveryFileInArchiveOrderAndSkipsDirectories) {
  array spec{
      Entry("config/", "", "stored"),
      Entry("config/deep/nested/a.txt", "alpha"),
      // Directories by attributes alone: Unix file type, MS-DOS bit; and a name ending in "/"
      // whose attributes say it is a file.
      object{{"name", "unixdir"}, {"attr", UnixDir}, {"system", 3}},
      object{{"name", "dosdir"}, {"attr", 0x10}, {"system", 0}},
      object{{"name", "slashdir/"}, {"attr", UnixFile}, {"system", 3}},
      // The MS-DOS bit means nothing for a Unix creator; nor Unix bits for a FAT one.
      object{{"name", "unixfile"}, {"attr", UnixFile | 0x10}, {"system", 3}, {"data", "u"}},
      object{{"name", "dosfile"}, {"attr", UnixDir & ~0x10u}, {"system", 0}, {"data", "d"}},
      Entry("empty.txt", "", "stored"),
      Entry("z.txt", "dup"),
      Entry("b/dup-copy.txt", "dup", "stored"),
      Entry("mods/m.jar", std::string(200000, 'm')),
  };
  // Four of the eleven entries are directories, which leaves seven records. The 200000 equal bytes
  // of mods/m.jar pass the default limits, though 8 MiB of one byte are refused further down.
  auto files = SimpleZipImporter(store_.Str()).Import(Zip(spec));
  ASSERT_TRUE(files) << files.error().Text();
  std::vector<ModpackFile> want{
      File("config/deep/nested/a.txt", "alpha"),
      File("unixfile", "u"),
      File("dosfile", "d"),
      File("empty.txt", ""),
      File("z.txt", "dup"),
      File("b/dup-copy.txt", "dup"),
      File("mods/m.jar", std::string(200000, 'm')),
  };
  EXPECT_EQ(*files, want);
  // Duplicate content is stored once.
  std::vector<std::string> hashes;
  for (auto& f : want) hashes.push_back(f.FileHash);
  // std::unique drops only neighbours, hence the sort, which also gives the order Stored() is
  // compared in. Seven files with one repeated content leave six digests.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  EXPECT_EQ(Stored(), hashes);
  EXPECT_EQ(ReadFile(store_.Path() / Sha1Hex("alpha")), "alpha");
  EXPECT_EQ(ReadFile(store_.Path() / Sha1Hex("")), "");
  ExpectNoTemporaries();
}

TEST_F(SimpleZipTest, EmptyAndDirectoryOnlyArchivesGiveEmptyLists) {
  // A pack without files is a success with an empty list, not an error.
  for (const array& spec :
       {array{}, array{Entry("a/", "", "stored"), Entry("a/b/", "", "stored")}}) {
    auto files = SimpleZipImporter(store_.Str()).Import(Zip(spec));
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_TRUE(files->empty());
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SimpleZipTest, Zip64EntriesAreRead) {
  std::string big(3 << 20, 'x');
  array spec{
      object{{"name", "big.bin"},
             {"repeat", object{{"byte", "x"}, {"count", big.size()}}},
             {"zip64", true},
             {"method", "deflate"}},
      object{{"name", "small"}, {"data", "s"}, {"zip64", true}},
  };
  // One repeated byte deflates a thousandfold, past the default ratio limit.
  auto files =
      SimpleZipImporter(store_.Str(), importer::ImportLimits{.Archive = {.MaxRatio = 2000}})
          .Import(Zip(spec));
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<ModpackFile>{File("big.bin", big), File("small", "s")}));
}

TEST_F(SimpleZipTest, ReimportWritesNothingAndReturnsTheSameList) {
  auto zip = Zip(array{Entry("a.txt", "one"), Entry("b.txt", "two")});
  SimpleZipImporter imp(store_.Str());
  auto first = imp.Import(zip);
  ASSERT_TRUE(first);
  // The two times are access and modification. Setting them far back makes a rewritten file show
  // up by its fresh modification time in the stat check below.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  for (auto& f : *first)
    ASSERT_EQ(::utimensat(AT_FDCWD, (store_.Path() / f.FileHash).c_str(), times, 0), 0);
  auto second = imp.Import(zip);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  for (auto& f : *first) {
    struct stat st;
    ASSERT_EQ(::stat((store_.Path() / f.FileHash).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000) << f.RelativePath;
  }
  ExpectNoTemporaries();
}

TEST_F(SimpleZipTest, DamagedEntriesFailWithTheirName) {
  // cause is the error expected beneath the prefix with the file name; the text "any" marks a row
  // whose cause is not compared.
  struct Case {
    object entry;
    base::Error cause;
  } cases[] = {
      {object{{"name", "crc.txt"}, {"data", "hello world"}, {"damage", "crc"}}, zip::ErrChecksum},
      {object{{"name", "size.txt"}, {"data", "hello world"}, {"damage", "size"}}, zip::ErrSize},
      {object{{"name", "deflated.txt"},
              {"data", std::string(5000, 'k')},
              {"method", "deflate"},
              {"damage", "crc"}},
       base::Error("any")},
  };
  for (const auto& c : cases) {
    std::string name(c.entry.at("name").as_string());
    // ok.txt comes before the damaged entry and is stored first. The cases share one store, so
    // from the second on its content is already present and the expected listing stays a single
    // digest.
    auto files =
        SimpleZipImporter(store_.Str()).Import(Zip(array{Entry("ok.txt", "fine"), c.entry}));
    ASSERT_FALSE(files) << name;
    EXPECT_TRUE(files.error().Text().starts_with("failed to process file " + name + ": "))
        << files.error().Text();
    if (c.cause.Text() != "any") {
      EXPECT_TRUE(base::Is(files.error(), c.cause)) << name;
    }
    // What came before stays; the damaged content is not stored under any name.
    EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex("fine")}) << name;
    ExpectNoTemporaries();
  }
}

TEST_F(SimpleZipTest, UnsupportedMethodFailsToOpen) {
  // An unsupported method shows up when the entry is opened, so the message has the open prefix
  // where damaged content has the process one.
  auto files = SimpleZipImporter(store_.Str())
                   .Import(Zip(array{Entry("c.txt", std::string(100, 'c'), "bzip2")}));
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Text().starts_with("failed to open file in zip c.txt: "))
      << files.error().Text();
  EXPECT_TRUE(base::Is(files.error(), zip::ErrMethod));
}

TEST_F(SimpleZipTest, NotAZipFailsWithTheReaderErrorAndStoresNothing) {
  fs::path p = work_.Path() / "plain.zip";
  WriteFile(p, "this is not an archive at all, just some text that is long enough");
  auto files = SimpleZipImporter(store_.Str()).Import(p);
  ASSERT_FALSE(files);
  auto direct = zip::Archive::Open(p);
  ASSERT_FALSE(direct);
  // The reader's error comes through without an added prefix.
  EXPECT_EQ(files.error().Text(), direct.error().Text());
  auto missing = SimpleZipImporter(store_.Str()).Import((work_.Path() / "missing.zip").string());
  EXPECT_FALSE(missing);
  // An archive cut short loses its central directory.
  auto whole = Zip(array{Entry("a.txt", std::string(10000, 'a')), Entry("b.txt", "b")});
  std::string bytes = ReadFile(whole);
  fs::path cut = work_.Path() / "cut.zip";
  // The end record of an archive without a comment takes 22 bytes, so cutting 30 removes it and
  // the last 8 bytes of the central directory, while the entries' own data stays complete.
  WriteFile(cut, std::string_view(bytes).substr(0, bytes.size() - 30));
  EXPECT_FALSE(SimpleZipImporter(store_.Str()).Import(cut));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SimpleZipTest, HostilePathsFailTheImportBeforeAnythingIsStored) {
  // first.txt is harmless and comes first, so an empty store proves that the names are checked
  // before the first write. Climbing is judged over the whole path: config/../../x goes down one
  // level and up two. Drive prefixes count even without a slash, since Windows resolves c:relative
  // against the current directory of that drive.
  for (std::string bad : {"../evil.txt", "/etc/cron.d/x", "config/../../x", "C:/win.ini",
                          "c:relative", "mods\\a.jar", "\\share\\x", ".."}) {
    auto files = SimpleZipImporter(store_.Str())
                     .Import(Zip(array{Entry("first.txt", "stored first?"), Entry(bad, "x")}));
    ASSERT_FALSE(files) << bad;
    EXPECT_TRUE(base::Is(files.error(), zip::ErrUnsafePath)) << bad;
    EXPECT_NE(files.error().Text().find("unsafe relative path"), std::string::npos)
        << files.error().Text();
    EXPECT_TRUE(Stored().empty()) << bad;
  }
  // Dots inside names are fine.
  auto ok = SimpleZipImporter(store_.Str())
                .Import(Zip(array{Entry("..a/b..c/.d", "x"), Entry("./e", "y")}));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Only an element that is exactly ".." climbs. An accepted path is returned as written, so ./e
  // keeps its dot and callers must not expect a cleaned form.
  EXPECT_EQ((*ok)[0].RelativePath, "..a/b..c/.d");
  EXPECT_EQ((*ok)[1].RelativePath, "./e");
}

TEST_F(SimpleZipTest, HostileArchivesAreRefusedBeforeAnythingIsStored) {
  auto run = [](std::string name, int count) {
    return object{{"name", std::move(name)},
                  {"repeat", object{{"byte", "z"}, {"count", count}}},
                  {"method", "deflate"}};
  };
  struct Case {
    std::string Name;
    array Entries;
    base::Error Cause;
    std::string Want;  // a part of the error text
  };
  // Names conflict when some file system would give them one file. Letter case is folded, and
  // Unicode forms are unified: c3 a9 is é as one code point, while e followed by cc 81 is the same
  // letter with a combining accent. A path also conflicts when it is needed as both file and
  // directory, even if only a child such as config/a.cfg implies the directory.
  const std::vector<Case> cases = {
      {"a bomb: 8 MiB of one byte",
       array{Entry("first.txt", "stored first?"), run("bomb.bin", 8 << 20)}, zip::ErrLimit,
       "zip: entry \"bomb.bin\" expands from "},
      {"letter case",
       array{Entry("first.txt", "stored first?"), Entry("mods/Fabric.jar", "a"),
             Entry("MODS/fabric.JAR", "b")},
       zip::ErrPathConflict,
       "paths \"mods/Fabric.jar\" and \"MODS/fabric.JAR\" name the same file"},
      {"NFC against NFD",
       array{Entry("first.txt", "stored first?"), Entry("config/caf\xc3\xa9.cfg", "a"),
             Entry("config/cafe\xcc\x81.cfg", "b")},
       zip::ErrPathConflict, "name the same file"},
      {"a file that is also a directory",
       array{Entry("first.txt", "stored first?"), Entry("config", "a file"),
             Entry("config/a.cfg", "inside")},
       zip::ErrPathConflict, "\"config\" is both a file and a directory (\"config/a.cfg\")"},
      {"a directory entry that is also a file",
       array{Entry("first.txt", "stored first?"), Entry("Config/", "", "stored"),
             Entry("config", "a file")},
       zip::ErrPathConflict, "\"config\" is both a file and a directory (\"Config/\")"},
      {"a device name", array{Entry("first.txt", "stored first?"), Entry("config/CON.txt", "x")},
       zip::ErrUnsafePath, "element \"CON.txt\" is a device name on Windows"},
      {"an alternate data stream",
       array{Entry("first.txt", "stored first?"), Entry("mods/x.jar:stream", "x")},
       zip::ErrUnsafePath, "contains ':'"},
      {"a trailing dot", array{Entry("first.txt", "stored first?"), Entry("mods./x.jar", "x")},
       zip::ErrUnsafePath, "element \"mods.\" ends with a dot"},
      {"a trailing blank", array{Entry("first.txt", "stored first?"), Entry("x.jar ", "x")},
       zip::ErrUnsafePath, "element \"x.jar \" ends with a blank"},
  };
  for (const auto& c : cases) {
    auto files = SimpleZipImporter(store_.Str()).Import(Zip(c.Entries));
    ASSERT_FALSE(files) << c.Name;
    EXPECT_TRUE(base::Is(files.error(), c.Cause)) << c.Name << ": " << files.error().Text();
    // Limits, path conflicts and unsafe paths all count as refusals, which lets a caller tell them
    // from other failures.
    EXPECT_TRUE(importer::IsRefusal(files.error())) << c.Name;
    EXPECT_NE(files.error().Text().find(c.Want), std::string::npos)
        << c.Name << ": " << files.error().Text();
    EXPECT_TRUE(Stored().empty()) << c.Name;
    ExpectNoTemporaries();
  }
  // Lower limits of the import itself refuse in the same way.
  auto big = SimpleZipImporter(store_.Str(), importer::ImportLimits{.MaxImportBytes = 10})
                 .Import(Zip(array{Entry("a.txt", "0123456789"), Entry("b.txt", "x")}));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), importer::ErrTooLarge));
  EXPECT_EQ(big.error().Text(), "the pack's files hold 11 bytes, more than the import limit of 10");
  // Directory entries count towards this limit: two files and c/ make three.
  auto many = SimpleZipImporter(store_.Str(), importer::ImportLimits{.Archive = {.MaxEntries = 2}})
                  .Import(Zip(array{Entry("a", "a"), Entry("b", "b"), Entry("c/", "", "stored")}));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "zip: the archive has 3 entries, more than the limit of 2");
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
