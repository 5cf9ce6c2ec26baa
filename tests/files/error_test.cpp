/*
 * Checks errors that carry an errno beside their text. SysError builds "step path: reason", Wrap
 * puts context in front while the errno stays findable through Is and ErrnoOf, and WithLowerReason
 * changes only the wording of the reason.
 */
#include "lib/files/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SysError, NamesTheStepThePathAndTheReasonAndKeepsTheErrno) {
  base::Error err = files::SysError("open", "/no/such", ENOENT);
  EXPECT_EQ(err.Text(), "open /no/such: No such file or directory");
  EXPECT_TRUE(base::Is(err, files::Errno(ENOENT)));
  EXPECT_FALSE(base::Is(err, files::Errno(EACCES)));
  base::Error wrapped = base::Wrap("failed to save file abc", err);
  EXPECT_TRUE(base::Is(wrapped, files::Errno(ENOENT)));
  EXPECT_EQ(files::ErrnoOf(wrapped), ENOENT);
  // Zero means that no errno is attached.
  EXPECT_EQ(files::ErrnoOf(base::Error("no system call behind it")), 0);
  // An empty path still gets its blank, as the step and path form reads.
  EXPECT_EQ(files::SysError("open", "", ENOENT).Text(), "open : No such file or directory");
}

TEST(SysError, ReasonInLowerCase) {
  struct Case {
    int Code;
    std::string Lower;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {EIO, "input/output error"},           {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::LowerReason(c.Code), c.Lower);
    base::Error err =
        base::Wrap("failed to write skin file", files::SysError("write", "/t/x", c.Code));
    base::Error lowered = files::WithLowerReason(err);
    EXPECT_EQ(lowered.Text(), "failed to write skin file: write /t/x: " + c.Lower);
    EXPECT_TRUE(base::Is(lowered, files::Errno(c.Code)));
  }
  // This text ends like a system error but has no errno behind it, so it keeps its capital N:
  // lowering depends on the errno carried, not on the wording.
  base::Error plain("nothing to lower: No such file or directory");
  EXPECT_EQ(files::WithLowerReason(plain).Text(), plain.Text());
}

}  // namespace
