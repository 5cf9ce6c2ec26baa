/*
 * Checks the calls that give a file its name without replacing anything, and the flush of a
 * directory. RenameNoReplace and LinkNoReplace share one contract, so both run through the same
 * table of targets: true when the name was given, false when something stood there, an error when
 * the call itself failed.
 */
#include "lib/files/durable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "lib/files/error.h"
#include "support.h"

namespace {

using namespace filestest;

using Rename = std::function<base::Result<bool>(const std::string&, const std::string&)>;

// Whatever stands at the target, of any kind, keeps its place: the new file is not given the name.
TEST(RenameNoReplace, NeverReplacesWhatStandsThere) {
  struct Way {
    std::string Name;
    Rename Fn;
  } ways[] = {{"rename", files::RenameNoReplace}, {"link", files::LinkNoReplace}};
  struct Target {
    std::string Name;
    std::function<void(const std::string&)> Make;  // empty: nothing stands there
  } targets[] = {
      {"absent", nullptr},
      {"file", [](const std::string& p) { WriteFile(p, "present"); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"dangling symlink", [](const std::string& p) { fs::create_symlink("nowhere", p); }},
  };
  // Two ways times four targets make eight runs, each in its own directory so that no run sees
  // another's files.
  for (const auto& way : ways) {
    for (const auto& t : targets) {
      SCOPED_TRACE(way.Name + ", " + t.Name);
      TempDir dir;
      std::string from = dir / "from", to = dir / "to";
      WriteFile(from, "new");
      if (t.Make) t.Make(to);
      auto r = way.Fn(from, to);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, !t.Make);
      if (!t.Make) {
        EXPECT_EQ(ReadFile(to), "new");
        // The old name must be gone for the link way too, although a hard link alone would leave
        // both names.
        EXPECT_EQ(List(dir.Path()), std::vector<std::string>{"to"});
        continue;
      }
      EXPECT_EQ(ReadFile(from), "new");  // left as it was
      if (t.Name == "file") {
        EXPECT_EQ(ReadFile(to), "present");
      } else if (t.Name == "directory") {
        EXPECT_TRUE(fs::is_directory(to));
      } else {
        // Reads the link itself, since following it leads nowhere. A check for existence that
        // follows links would take this name for free.
        EXPECT_EQ(fs::read_symlink(to), "nowhere");
      }
    }
  }
}

TEST(RenameNoReplace, FailureNamesBothPaths) {
  TempDir dir;
  std::string from = dir / "from", to = dir / "no-dir/to";
  WriteFile(from, "x");
  auto r = files::RenameNoReplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rename " + from + " " + to + ": No such file or directory");
  auto l = files::LinkNoReplace(from, to);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "link " + from + " " + to + ": No such file or directory");
  EXPECT_EQ(ReadFile(from), "x");
}

TEST(SyncDir, DirectoriesOnly) {
  TempDir dir;
  EXPECT_TRUE(files::SyncDir(dir.Str()));
  auto missing = files::SyncDir(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": No such file or directory");
  // An existing plain file gives ENOTDIR, which sets it apart from the missing path above.
  WriteFile(dir / "plain", "");
  auto plain = files::SyncDir(dir / "plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(files::ErrnoOf(plain.error()), ENOTDIR);
}

}  // namespace
