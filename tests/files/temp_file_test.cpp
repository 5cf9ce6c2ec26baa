#include "lib/files/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files/error.h"
#include "support.h"

namespace {

using namespace filestest;
using files::TempFile;

TEST(TempFile, NameFromThePatternModeAndFlags) {
  Umask umask(0);
  TempDir dir;
  struct Case {
    std::string Pattern, Head, Tail;
    mode_t Mode;
  } cases[] = {
      {"modpack-*.zip", "modpack-", ".zip", 0600},
      {"*.tmp", "", ".tmp", 0644},
      {".upload-*.tmp", ".upload-", ".tmp", 0666},
      {"multipart-", "multipart-", "", 0600},  // no "*": the digits go at the end
      {"a*b*c", "a*b", "c", 0600},             // the last "*" is the one replaced
  };
  for (const auto& c : cases) {
    auto f = TempFile::Create(dir.Str(), c.Pattern, c.Mode);
    ASSERT_TRUE(f) << f.error().Text();
    std::string name = fs::path(f->Path()).filename();
    EXPECT_EQ(f->Path(), dir / name);
    ASSERT_TRUE(name.starts_with(c.Head) && name.ends_with(c.Tail)) << name;
    std::string digits = name.substr(c.Head.size(), name.size() - c.Head.size() - c.Tail.size());
    EXPECT_FALSE(digits.empty()) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(Mode(f->Path()), c.Mode) << name;
    EXPECT_TRUE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(f->Fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  }
  // Names are fresh each time.
  auto a = TempFile::Create(dir.Str(), "x-*");
  auto b = TempFile::Create(dir.Str(), "x-*");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path(), b->Path());
}

// The file is gone however its owner ends, and its descriptor with it.
TEST(TempFile, RemovedOnEveryWayOut) {
  TempDir dir;
  std::size_t fds = OpenFds();
  auto create = [&] {
    auto f = TempFile::Create(dir.Str(), "t-*");
    if (!f) throw std::runtime_error(f.error().Text());
    if (!f->Write("some content")) throw std::runtime_error("write");
    return std::move(*f);
  };
  {
    TempFile f = create();  // dropped
    EXPECT_EQ(List(dir.Path()).size(), 1u);
  }
  EXPECT_TRUE(List(dir.Path()).empty());
  {
    TempFile f = create();
    ASSERT_TRUE(f.Close());  // closed first, still removed
    EXPECT_EQ(f.Fd(), -1);
  }
  EXPECT_TRUE(List(dir.Path()).empty());
  {
    TempFile f = create();
    TempFile g = create();
    f = std::move(g);  // the file f held is removed at once
    EXPECT_EQ(List(dir.Path()).size(), 1u);
    TempFile h(std::move(f));  // moved on: h removes it, f nothing
  }
  EXPECT_TRUE(List(dir.Path()).empty());
  {
    TempFile f = create();
    f.Remove();
    EXPECT_TRUE(List(dir.Path()).empty());
    EXPECT_EQ(f.Fd(), -1);
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST(TempFile, UnlinkedFileStaysReadableUntilClosed) {
  TempDir dir;
  auto f = TempFile::Create(dir.Str(), "spool-*");
  ASSERT_TRUE(f);
  f->Unlink();
  EXPECT_TRUE(List(dir.Path()).empty());
  ASSERT_TRUE(f->Write("still here"));
  char buf[16];
  ssize_t n = ::pread(f->Fd(), buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "still here");
  // A file of the same name made meanwhile is not the temporary file's to remove.
  WriteFile(f->Path(), "someone else's");
  f->Remove();
  EXPECT_EQ(ReadFile(f->Path()), "someone else's");
}

TEST(TempFile, KeptAndRenamedNamesOutliveTheOwner) {
  TempDir dir;
  std::string kept;
  {
    auto f = TempFile::Create(dir.Str(), "keep-*");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("kept"));
    ASSERT_TRUE(f->Close());
    kept = f->Keep();
    EXPECT_EQ(kept, f->Path());
  }
  EXPECT_EQ(ReadFile(kept), "kept");

  std::string target = dir / "final";
  {
    auto f = TempFile::Create(dir.Str(), "ren-*");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("renamed"));
    auto r = f->RenameNoReplace(target);
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(ReadFile(target), "renamed");
  {
    // The name is taken now: the temporary file keeps its own and goes with its owner.
    auto f = TempFile::Create(dir.Str(), "ren-*");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("other"));
    auto r = f->RenameNoReplace(target);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(ReadFile(target), "renamed");
  EXPECT_EQ(List(dir.Path()), (std::vector<std::string>{"final", fs::path(kept).filename()}));
}

TEST(TempFile, CreateFailures) {
  TempDir dir;
  std::string missing = dir / "missing";
  auto f = TempFile::Create(missing, "modpack-*.zip");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("open " + missing + "/modpack-")) << f.error().Text();
  EXPECT_TRUE(f.error().Text().ends_with(".zip: No such file or directory")) << f.error().Text();
  EXPECT_TRUE(base::Is(f.error(), files::Errno(ENOENT)));
  // No directory is not the working directory.
  auto none = TempFile::Create("", "x-*");
  ASSERT_FALSE(none);
  EXPECT_EQ(files::ErrnoOf(none.error()), ENOENT);
  EXPECT_TRUE(List(dir.Path()).empty());
}

}  // namespace
