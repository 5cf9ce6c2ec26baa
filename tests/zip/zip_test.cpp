/*
 * Tests the zip library on real archives, and its path rules on plain strings. Before the first
 * ZipTest test a Python script fills a temporary directory with archives, which the tests open by
 * name and read to the end or to the expected error. The names, sizes and contents expected here
 * must therefore agree with what that script writes. The CheckRelativePath and PathSet tests need
 * no files. Many expected errors are compared word for word, so rewording a message in the library
 * means changing it here too.
 */
#include "lib/zip/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/zip/limits.h"
#include "lib/zip/paths.h"

namespace {

namespace fs = std::filesystem;

// The archives are made once for the whole suite and shared by its tests, so a test must not
// change them.
class ZipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = new fs::path(fs::temp_directory_path() / ("zip_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // PROJECT_SOURCE_DIR has to be a string literal: it is joined with its neighbours at compile
    // time.
    std::string cmd = "python3 " PROJECT_SOURCE_DIR "/tests/zip/fixtures.py " + dir_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static fs::path fixture(const std::string& name) { return *dir_ / name; }

  // For archives that must open. Without one there is nothing to return, so a failure is reported
  // and then ends the whole test process; tests that expect a refusal call zip::Archive::Open
  // themselves.
  static zip::Archive open(const std::string& name) {
    auto a = zip::Archive::Open(fixture(name));
    EXPECT_TRUE(a.has_value()) << name << ": " << a.error().Text();
    if (!a) std::abort();
    return std::move(*a);
  }

  // Reads a whole entry into memory. An error from opening the entry and one from reading it come
  // back the same way, so a caller can check for either; on success the count ReadAll returns must
  // match the bytes the sink received.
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

// Every byte value from 0 to 255 in order, `times` times over: bytes256(400) is 102400 bytes. It
// shows that NULs and bytes above 127 come through unchanged.
std::string bytes256(int times) {
  std::string one;
  for (int i = 0; i < 256; ++i) one += static_cast<char>(i);
  std::string out;
  for (int i = 0; i < times; ++i) out += one;
  return out;
}

// Directories are read like files and give no content. Method 0 is stored and 8 is deflated; the
// two empty files cover both, since an empty deflated entry still has compressed data to decode.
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
  // ASSERT rather than EXPECT: with fewer entries than expected, the loop would index past the
  // end.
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

// How an entry's attributes are read depends on the system that made it, so each row pairs a
// creator with the expected answer. A creator outside the known ones (18 here) does not make a
// directory by its attributes, while the name "slash-dir/" does so by its final slash.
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
    // The entry count in the ordinary end record has 16 bits, too few for 65537, so the number has
    // to come from the ZIP64 record. The names count from 0, which makes "f/65536" the last one.
    ASSERT_EQ(a.Entries().size(), 65537u);
    EXPECT_EQ(a.Entries().back().Name, "f/65536");
    const zip::Entry* e = a.Find("f/65000");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Index, 65000u);
    EXPECT_EQ(read(a, *e).value(), "65000");
  }
}

// The damage shows while an entry is read, not when the archive is opened: open() has to succeed
// for each of these archives.
TEST_F(ZipTest, DamagedEntriesFailWhileRead) {
  struct Case {
    std::string Archive;
    base::Error Want;
  };
  // The same kind of damage need not give the same error for both methods: size-large-deflated.zip
  // is to fail with ErrSize, size-large-stored.zip with ErrChecksum.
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
  // Far larger than the recorded 100 bytes, so it is the reader that has to stop, not the room in
  // the buffer.
  std::vector<char> buf(1 << 20);
  base::Result<std::size_t> n;
  // Ends on an error or at the end of the entry (0 bytes). The assertion after it accepts the
  // error alone.
  do n = r->Read(buf);
  while (n && *n > 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), zip::ErrSize));
  // The 100 recorded bytes and the one more that proves the entry is longer.
  EXPECT_LE(r->BytesRead(), 101u);
  // The error stays: reading on after it must not look like a normal end.
  auto again = r->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), zip::ErrSize));
}

TEST_F(ZipTest, ReadsInAnyPieceSize) {
  zip::Archive a = open("deflated.zip");
  // The content is 13 * 200 = 2600 bytes. The pieces are single bytes, a size that does not divide
  // it (371 * 7 = 2597, which leaves 3), exactly the content, one byte more, and far more.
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

// The archive itself opens and its entries are listed; the refusal comes from OpenEntry, before
// any data is read.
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
  // A file that is not there must be told apart from one that is no archive, so this error must
  // not be ErrFormat.
  auto missing = zip::Archive::Open(fixture("missing.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(base::Is(missing.error(), zip::ErrFormat)) << missing.error().Text();
}

TEST_F(ZipTest, EmptyArchiveHasNoEntries) {
  zip::Archive a = open("no-entries.zip");
  EXPECT_TRUE(a.Entries().empty());
  EXPECT_EQ(a.Find("anything"), nullptr);
}

// Names are compared exactly: case matters, and the final slash of a directory belongs to its
// name. Of two entries with the same name the one with the lower index is found.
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
  // An error of the test's own, which the library cannot produce: finding it in the result proves
  // that ReadAll passes on what the sink returned.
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
  // Between its slashes this name has an element that is exactly "..", so the path check can still
  // refuse it. A name cut off at the NUL would have been a harmless "a".
  EXPECT_EQ(a.Entries()[0].Name, "a ../../evil");
  EXPECT_FALSE(zip::CheckRelativePath(a.Entries()[0].Name).has_value());
}

TEST(CheckRelativePath, RefusesPathsThatCouldEscape) {
  // Each text names one reason, so the table also fixes which check speaks first: "C:evil.txt" is
  // refused for its drive name and not for the colon, while "1:x" has no drive letter and falls to
  // the colon. Paths are quoted with backslashes doubled and control characters as \x and two
  // digits. Device names count in any case, with any extension and with a blank before it; the
  // superscript one in the LPT row counts as a digit.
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
      // Names Windows cannot create: the launcher would fail there, or write something else.
      {"x.jar:stream",
       "unsafe relative path \"x.jar:stream\": element \"x.jar:stream\" contains "
       "':', which Windows does not allow"},
      {"1:x",
       "unsafe relative path \"1:x\": element \"1:x\" contains ':', which Windows does not "
       "allow"},
      {"a/b?.txt",
       "unsafe relative path \"a/b?.txt\": element \"b?.txt\" contains '?', which "
       "Windows does not allow"},
      {"a\tb",
       "unsafe relative path \"a\\x09b\": element \"a\\x09b\" contains a control "
       "character"},
      {"a/...", "unsafe relative path \"a/...\": element \"...\" ends with a dot"},
      {"a/b../c", "unsafe relative path \"a/b../c\": element \"b..\" ends with a dot"},
      {"mods/a.jar ", "unsafe relative path \"mods/a.jar \": element \"a.jar \" ends with a blank"},
      {"CON", "unsafe relative path \"CON\": element \"CON\" is a device name on Windows"},
      {"config/nul.txt",
       "unsafe relative path \"config/nul.txt\": element \"nul.txt\" is a device name on Windows"},
      {"Com1.tar.gz/x",
       "unsafe relative path \"Com1.tar.gz/x\": element \"Com1.tar.gz\" is a device name on "
       "Windows"},
      {"LPT\xc2\xb9",
       "unsafe relative path \"LPT\xc2\xb9\": element \"LPT\xc2\xb9\" is a device "
       "name on Windows"},
      {"aux .txt",
       "unsafe relative path \"aux .txt\": element \"aux .txt\" is a device name on Windows"},
      {"conin$", "unsafe relative path \"conin$\": element \"conin$\" is a device name on Windows"},
      {"a/\xc3\x28.txt", "unsafe relative path \"a/\xc3(.txt\": not valid UTF-8"},
      {"\xed\xa0\x80", "unsafe relative path \"\xed\xa0\x80\": not valid UTF-8"},
  };
  for (const auto& [path, text] : bad) {
    auto r = zip::CheckRelativePath(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Text(), text);
    EXPECT_TRUE(base::Is(r.error(), zip::ErrUnsafePath));
  }
  // Near misses that must pass: names that merely begin with two dots, "." as an element although
  // it ends with a dot, "console" which only begins like CON, COM and LPT without a digit, and
  // "com10" with two. A final slash and names beyond ASCII are fine too.
  for (const char* good :
       {"a.txt", "config/a.txt", "mods/..jar", "..a/b", "./x", "a/./b", "dir/", "sp ace/é.txt",
        "console.txt", "com10", "lpt", "COM", "nul_ok/a", "a.b/c.d", ".hidden", "日本/語.txt"}) {
    EXPECT_TRUE(zip::CheckRelativePath(good).has_value()) << good;
  }
}

TEST_F(ZipTest, LimitsRefuseArchivesThatExpandTooFar) {
  struct Case {
    std::string Name;
    std::string Archive;
    zip::Limits Limits;
    std::string Want;  // empty: accepted; "*" stands for the compressed size, which zlib decides
  };
  // A limit is the largest value still accepted: nested.zip has 7 entries and passes with 7, but
  // not with 6. Its contents add up to 300 + 8 + 102400 + 300 = 103008 bytes. The 64 MiB entry
  // passes once the floor (128 << 20) lies above its size, since the ratio is then not held
  // against it, or once the ratio allowed is 2000, as deflate reaches little more than 1000 to 1.
  const std::vector<Case> cases = {
      {"ordinary archive", "nested.zip", {}, ""},
      {"the many entries of a real ZIP64 archive", "zip64-many.zip", {}, ""},
      {"one entry of 64 MiB zeros",
       "zeros.zip",
       {},
       "zip: entry \"a.bin\" expands from * to 67108864 bytes, more than 200 times its "
       "compressed size"},
      {"many entries each below the floor, a thousandfold together",
       "dense-many.zip",
       {},
       "zip: the archive's entries expand from * to 31457280 bytes, more than 200 times "
       "their compressed size"},
      {"a floor above the bomb", "zeros.zip", {.RatioFloorBytes = 128 << 20}, ""},
      {"a ratio above the bomb's", "zeros.zip", {.MaxRatio = 2000}, ""},
      {"entries at the limit", "nested.zip", {.MaxEntries = 7}, ""},
      {"entries beyond the limit",
       "nested.zip",
       {.MaxEntries = 6},
       "zip: the archive has 7 entries, more than the limit of 6"},
      {"ZIP64 entry count beyond the limit",
       "zip64-many.zip",
       {.MaxEntries = 65536},
       "zip: the archive has 65537 entries, more than the limit of 65536"},
      {"total size beyond the limit",
       "nested.zip",
       {.MaxTotalBytes = 1000},
       "zip: the archive's entries hold 103008 bytes uncompressed, more than the limit of 1000"},
  };
  for (const auto& c : cases) {
    auto a = zip::OpenWithin(fixture(c.Archive), c.Limits);
    if (c.Want.empty()) {
      EXPECT_TRUE(a.has_value()) << c.Name << ": " << a.error().Text();
      continue;
    }
    ASSERT_FALSE(a.has_value()) << c.Name;
    const std::string& got = a.error().Text();
    std::size_t star = c.Want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(got, c.Want) << c.Name;
    } else {
      std::string head = c.Want.substr(0, star), tail = c.Want.substr(star + 1);
      // The size test has to come before substr: were `got` shorter than head and tail together,
      // the subtraction would wrap around. As `*` takes one character in Want, a longer `got`
      // leaves at least two characters for the number, and all of them must be digits.
      EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail) && got.size() > c.Want.size() &&
                  got.substr(head.size(), got.size() - head.size() - tail.size())
                          .find_first_not_of("0123456789") == std::string::npos)
          << c.Name << ": " << got;
    }
    EXPECT_TRUE(base::Is(a.error(), zip::ErrLimit)) << c.Name;
  }
}

TEST_F(ZipTest, EntryCountIsRefusedBeforeTheCentralDirectoryIsRead) {
  // The end record claims 60,000 entries: libzip would read (and fail on) the central directory;
  // the limit refuses the claim first.
  auto plain = zip::Archive::Open(fixture("claims-many.zip"));
  // Without a limit the archive fails for another reason, which shows that ErrLimit below comes
  // from the check on the claimed count.
  ASSERT_FALSE(plain.has_value());
  EXPECT_FALSE(base::Is(plain.error(), zip::ErrLimit));
  auto limited = zip::OpenWithin(fixture("claims-many.zip"), {.MaxEntries = 1000});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Text(),
            "zip: the archive has 60000 entries, more than the limit of 1000");
  // Files that are no archive at all still fail as the reader says.
  auto text = zip::OpenWithin(fixture("not-a-zip.zip"), {});
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(base::Is(text.error(), zip::ErrFormat)) << text.error().Text();
}

TEST(PathSet, RefusesPathsThatNameTheSameFile) {
  struct Case {
    std::vector<std::string> Files;
    std::string Want;
  };
  // Conflicts are found after case folding, Unicode normalization and dropping empty and "."
  // elements, but the texts quote the paths as they were given. Two files are named in the order
  // they were added. In a clash of file and directory the file comes first whichever was added
  // first, followed by the path that makes it a directory.
  const std::vector<Case> cases = {
      {{"same.txt", "same.txt"}, "paths \"same.txt\" and \"same.txt\" name the same file"},
      {{"mods/A.jar", "MODS/a.JAR"}, "paths \"mods/A.jar\" and \"MODS/a.JAR\" name the same file"},
      // U+00E9 against "e" and a combining acute accent (NFC against NFD).
      {{"config/caf\xc3\xa9.txt", "config/cafe\xcc\x81.txt"},
       "paths \"config/caf\xc3\xa9.txt\" and \"config/cafe\xcc\x81.txt\" name the same file"},
      // Both at once: upper-case E with a combining accent against U+00E9.
      {{"x/\xc3\xa9", "X/E\xcc\x81"},
       "paths \"x/\xc3\xa9\" and \"X/E\xcc\x81\" name the same file"},
      // Full case folding: sharp s is "ss".
      {{"Stra\xc3\x9f"
        "e.txt",
        "STRASSE.TXT"},
       "paths \"Stra\xc3\x9f"
       "e.txt\" and \"STRASSE.TXT\" name the same file"},
      {{"a//b.txt", "a/./b.txt"}, "paths \"a//b.txt\" and \"a/./b.txt\" name the same file"},
      {{"config", "config/a.cfg"}, "\"config\" is both a file and a directory (\"config/a.cfg\")"},
      {{"Config/a.cfg", "config"}, "\"config\" is both a file and a directory (\"Config/a.cfg\")"},
      {{"a/b/c", "A/B"}, "\"A/B\" is both a file and a directory (\"a/b/c\")"},
  };
  for (const auto& c : cases) {
    zip::PathSet set;
    base::Result<void> r;
    // Stops at the first refusal, so that `r` keeps it and a later success cannot overwrite it.
    for (const auto& f : c.Files) {
      r = set.AddFile(f);
      if (!r) break;
    }
    ASSERT_FALSE(r.has_value()) << c.Want;
    EXPECT_EQ(r.error().Text(), c.Want);
    EXPECT_TRUE(base::Is(r.error(), zip::ErrPathConflict));
  }

  // Different files: a name that only begins like a directory's, accents that differ.
  zip::PathSet fine;
  // All go into one set, so each is checked against those before it. "a/b/x" makes "a/b" a
  // directory, which leaves the file "a/b.txt" alone. The two names with an accented e are equal
  // after normalization up to their last letter, x against y.
  for (std::string f : {"a/b.txt", "a/c.txt", "a/b/x", "caf\xc3\xa9", "cafe", "e\xcc\x81x",
                        "\xc3\xa9y", "a.txt", "a.txt.bak"})
    EXPECT_TRUE(fine.AddFile(f).has_value()) << f;
}

// A directory conflicts with a file of the same name in whichever order the two are added, but not
// with the files inside it.
TEST(PathSet, DirectoryEntriesTakePartInTheFileOrDirectoryTest) {
  {
    zip::PathSet set;
    ASSERT_TRUE(set.AddDirectory("mods/"));
    ASSERT_TRUE(set.AddDirectory("mods/"));  // repeated directories are harmless
    ASSERT_TRUE(set.AddFile("mods/a.jar"));
    auto r = set.AddFile("MODS");
    ASSERT_FALSE(r);
    // The file is compared without regard to case or the directory's final slash, yet the text
    // shows both as given.
    EXPECT_EQ(r.error().Text(), "\"MODS\" is both a file and a directory (\"mods/\")");
  }
  {
    zip::PathSet set;
    ASSERT_TRUE(set.AddFile("x"));
    auto r = set.AddDirectory("X/");
    ASSERT_FALSE(r);
    // Here the directory is the newcomer, and the text still begins with the file.
    EXPECT_EQ(r.error().Text(), "\"x\" is both a file and a directory (\"X/\")");
    EXPECT_TRUE(base::Is(r.error(), zip::ErrPathConflict));
  }
  {
    zip::PathSet set;
    // A directory that is never written, whatever its name, is passed over.
    EXPECT_TRUE(set.AddDirectory("\xff/"));
    EXPECT_TRUE(set.AddDirectory(""));
    // The name that passed as a directory is refused as a file, because a file would be written.
    // The error is that of an unsafe path, not of a conflict.
    auto bad = set.AddFile("\xff");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), zip::ErrUnsafePath));
    // Once the "." element and the final slash are dropped, no name is left to write to.
    auto none = set.AddFile("./");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "unsafe relative path \"./\": names no file");
  }
}

}  // namespace
