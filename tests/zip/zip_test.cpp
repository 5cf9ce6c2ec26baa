#include "lib/zip/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ZipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("zip_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    std::string cmd = "python3 " PROJECT_SOURCE_DIR "/tests/zip/fixtures.py " + dir_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static fs::path fixture(const std::string& name) { return *dir_ / name; }

  static zip::Archive open(const std::string& name) {
    auto a = zip::Archive::Open(fixture(name));
    EXPECT_TRUE(a.has_value()) << name << ": " << a.error().Text();
    if (!a) std::abort();
    return std::move(*a);
  }

  static base::Result<std::string> read(const zip::Archive& a, const zip::Entry& e) {
    auto r = a.OpenEntry(e);
    if (!r) return base::Fail(r.error());
    std::string out;
    auto n = r->ReadAll([&](std::string_view piece) -> base::Result<void> {
      out += piece;
      return {};
    });
    if (!n) return base::Fail(n.error());
    EXPECT_EQ(*n, out.size());
    return out;
  }

  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }

  static fs::path* dir_;
};
fs::path* ZipTest::dir_ = nullptr;

std::string bytes256(int times) {
  std::string one;
  for (int i = 0; i < 256; ++i) one += static_cast<char>(i);
  std::string out;
  for (int i = 0; i < times; ++i) out += one;
  return out;
}

TEST_F(ZipTest, ListsAndReadsEntriesInCentralDirectoryOrder) {
  struct Want {
    std::string Name;
    bool Dir;
    std::string Content;
    std::uint16_t Method;
  };
  const std::vector<Want> want = {
      {"config/", true, "", 0},
      {"config/a.txt", false, repeat("alpha\n", 50), 8},
      {"config/sub/deep/b.json", false, R"({"b": 1})", 0},
      {"mods/x.jar", false, bytes256(400), 8},
      {"empty.txt", false, "", 0},
      {"empty-deflated.txt", false, "", 8},
      {"copy/a.txt", false, repeat("alpha\n", 50), 0},
  };
  zip::Archive a = open("nested.zip");
  ASSERT_EQ(a.Entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const zip::Entry& e = a.Entries()[i];
    SCOPED_TRACE(e.Name);
    EXPECT_EQ(e.Index, i);
    EXPECT_EQ(e.Name, want[i].Name);
    EXPECT_EQ(e.IsDir(), want[i].Dir);
    EXPECT_EQ(e.Size, want[i].Content.size());
    EXPECT_EQ(e.Method, want[i].Method);
    auto content = read(a, e);
    ASSERT_TRUE(content.has_value()) << content.error().Text();
    EXPECT_EQ(*content, want[i].Content);
  }
}

TEST_F(ZipTest, DirectoryDetectionFollowsTheCreatorSystem) {
  const std::vector<std::tuple<std::string, std::uint8_t, bool>> want = {
      {"unix-dir", zip::kCreatorUnix, true},   {"unix-file-with-dos-bit", zip::kCreatorUnix, false},
      {"dos-dir", zip::kCreatorFAT, true},     {"dos-file", zip::kCreatorFAT, false},
      {"ntfs-dir", zip::kCreatorNTFS, true},   {"vfat-dir", zip::kCreatorVFAT, true},
      {"macos-dir", zip::kCreatorMacOS, true}, {"macos-file", zip::kCreatorMacOS, false},
      {"other-system-dir-bits", 18, false},    {"slash-dir/", zip::kCreatorUnix, true},
  };
  zip::Archive a = open("attrs.zip");
  ASSERT_EQ(a.Entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, system, dir] = want[i];
    const zip::Entry& e = a.Entries()[i];
    EXPECT_EQ(e.Name, name);
    EXPECT_EQ(e.CreatorSystem, system) << name;
    EXPECT_EQ(e.IsDir(), dir) << name;
  }
}

TEST_F(ZipTest, ReadsZip64Archives) {
  {
    zip::Archive a = open("zip64-full.zip");
    ASSERT_EQ(a.Entries().size(), 2u);
    EXPECT_EQ(a.Entries()[0].Name, "dir/data.bin");
    EXPECT_EQ(a.Entries()[0].Size, 16384u);
    EXPECT_EQ(read(a, a.Entries()[0]).value(), bytes256(64));
    EXPECT_EQ(read(a, a.Entries()[1]).value(), "stored in zip64");
  }
  {
    zip::Archive a = open("zip64-forced.zip");
    ASSERT_EQ(a.Entries().size(), 2u);
    EXPECT_EQ(read(a, a.Entries()[0]).value(), repeat("one", 1000));
    EXPECT_EQ(read(a, a.Entries()[1]).value(), "two");
  }
  {
    zip::Archive a = open("zip64-many.zip");
    ASSERT_EQ(a.Entries().size(), 65537u);
    EXPECT_EQ(a.Entries().back().Name, "f/65536");
    const zip::Entry* e = a.Find("f/65000");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Index, 65000u);
    EXPECT_EQ(read(a, *e).value(), "65000");
  }
}

TEST_F(ZipTest, DamagedEntriesFailWhileRead) {
  struct Case {
    std::string Archive;
    base::Error Want;
  };
  const std::vector<Case> cases = {
      {"crc-stored.zip", zip::ErrChecksum},      {"crc-deflated.zip", zip::ErrChecksum},
      {"size-large-deflated.zip", zip::ErrSize}, {"size-short-by-one-deflated.zip", zip::ErrSize},
      {"size-small-deflated.zip", zip::ErrSize}, {"size-large-stored.zip", zip::ErrChecksum},
      {"corrupt-deflated.zip", zip::ErrDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Archive);
    zip::Archive a = open(c.Archive);
    auto r = read(a, a.Entries()[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.Want)) << r.error().Text();
    // A failed entry leaves the archive usable for the others.
    EXPECT_EQ(read(a, a.Entries()[1]).value(), "after");
  }
  zip::Archive a = open("bad-crc-handmade.zip");
  auto r = read(a, a.Entries()[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), zip::ErrChecksum)) << r.error().Text();
}

// 64 MiB of zeros recorded as 100 bytes: the reader stops right after the recorded size.
TEST_F(ZipTest, LyingSizeStopsTheReaderEarly) {
  zip::Archive a = open("size-small-deflated.zip");
  auto r = a.OpenEntry(a.Entries()[0]);
  ASSERT_TRUE(r.has_value());
  std::vector<char> buf(1 << 20);
  base::Result<std::size_t> n;
  do n = r->Read(buf);
  while (n && *n > 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), zip::ErrSize));
  EXPECT_LE(r->BytesRead(), 101u);
  auto again = r->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), zip::ErrSize));
}

TEST_F(ZipTest, ReadsInAnyPieceSize) {
  zip::Archive a = open("deflated.zip");
  for (std::size_t piece : {1, 7, 2600, 2601, 100000}) {
    auto r = a.OpenEntry(a.Entries()[0]);
    ASSERT_TRUE(r.has_value());
    std::string got;
    std::vector<char> buf(piece);
    for (;;) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n.has_value()) << piece << ": " << n.error().Text();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, repeat("hello world, ", 200)) << piece;
    EXPECT_EQ(r->Read(buf).value(), 0u);  // stays at the end
  }
}

TEST_F(ZipTest, RefusesOtherMethods) {
  for (const char* name : {"bzip2.zip", "lzma.zip"}) {
    zip::Archive a = open(name);
    auto r = a.OpenEntry(a.Entries()[0]);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(base::Is(r.error(), zip::ErrMethod)) << r.error().Text();
  }
}

TEST_F(ZipTest, RefusesWhatIsNoArchive) {
  for (const char* name : {"truncated-half.zip", "truncated-end.zip", "truncated-central.zip",
                           "not-a-zip.zip", "zero-bytes.zip"}) {
    auto a = zip::Archive::Open(fixture(name));
    ASSERT_FALSE(a.has_value()) << name;
    EXPECT_TRUE(base::Is(a.error(), zip::ErrFormat)) << name << ": " << a.error().Text();
  }
  auto missing = zip::Archive::Open(fixture("missing.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(base::Is(missing.error(), zip::ErrFormat)) << missing.error().Text();
}

TEST_F(ZipTest, EmptyArchiveHasNoEntries) {
  zip::Archive a = open("no-entries.zip");
  EXPECT_TRUE(a.Entries().empty());
  EXPECT_EQ(a.Find("anything"), nullptr);
}

TEST_F(ZipTest, FindTakesTheFirstExactName) {
  zip::Archive dup = open("dup-names.zip");
  const zip::Entry* e = dup.Find("same.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Index, 0u);
  EXPECT_EQ(read(dup, *e).value(), "first");

  zip::Archive a = open("nested.zip");
  EXPECT_EQ(a.Find("config"), nullptr);  // only "config/" exists
  EXPECT_EQ(a.Find("CONFIG/a.txt"), nullptr);
  ASSERT_NE(a.Find("config/sub/deep/b.json"), nullptr);
}

TEST_F(ZipTest, SinkFailureEndsTheRead) {
  const base::Error ErrFull{"disk full"};
  zip::Archive a = open("nested.zip");
  auto r = a.OpenEntry(*a.Find("mods/x.jar"));
  ASSERT_TRUE(r.has_value());
  auto n = r->ReadAll([&](std::string_view) -> base::Result<void> { return base::Fail(ErrFull); });
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), ErrFull));
}

// libzip reports a NUL inside a recorded name as a blank; the name can then still be refused.
TEST_F(ZipTest, NameWithNulIsNotSilentlyShortened) {
  zip::Archive a = open("nul-name.zip");
  ASSERT_EQ(a.Entries().size(), 1u);
  EXPECT_EQ(a.Entries()[0].Name, "a ../../evil");
  EXPECT_FALSE(zip::CheckRelativePath(a.Entries()[0].Name).has_value());
}

TEST(CheckRelativePath, RefusesPathsThatCouldEscape) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "unsafe relative path \"\": empty"},
      {"/etc/passwd", "unsafe relative path \"/etc/passwd\": absolute"},
      {"\\windows", "unsafe relative path \"\\\\windows\": absolute"},
      {"C:evil.txt", "unsafe relative path \"C:evil.txt\": starts with a drive name"},
      {"c:/evil.txt", "unsafe relative path \"c:/evil.txt\": starts with a drive name"},
      {"..", "unsafe relative path \"..\": contains a \"..\" element"},
      {"../x", "unsafe relative path \"../x\": contains a \"..\" element"},
      {"a/../../x", "unsafe relative path \"a/../../x\": contains a \"..\" element"},
      {"a/..", "unsafe relative path \"a/..\": contains a \"..\" element"},
      {"mods\\a.jar", "unsafe relative path \"mods\\\\a.jar\": contains a backslash"},
      {std::string("a\0b", 3), "unsafe relative path \"a\\x00b\": contains a NUL"},
  };
  for (const auto& [path, text] : bad) {
    auto r = zip::CheckRelativePath(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Text(), text);
    EXPECT_TRUE(base::Is(r.error(), zip::ErrUnsafePath));
  }
  for (const char* good : {"a.txt", "config/a.txt", "mods/..jar", "a/...", "..a/b", "a/b..", "./x",
                           "dir/", "1:x", "x/a:b", "sp ace/é.txt"}) {
    EXPECT_TRUE(zip::CheckRelativePath(good).has_value()) << good;
  }
}

}  // namespace
