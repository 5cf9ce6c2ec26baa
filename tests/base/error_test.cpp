/*
 * Checks that base::Wrap prefixes the text while base::Is still finds the original error, and that
 * base::Result carries such an error out of a function.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace {

const base::Error ErrThing{"thing went wrong"};

TEST(Error, WrapKeepsIdentityAndBuildsText) {
  base::Error wrapped = base::Wrap("outer", base::Wrap("inner", ErrThing));
  EXPECT_EQ(wrapped.Text(), "outer: inner: thing went wrong");
  EXPECT_TRUE(base::Is(wrapped, ErrThing));
  EXPECT_FALSE(base::Is(base::Error("thing went wrong"), ErrThing));  // same text, other identity
  // The order of arguments matters: a wrapped error matches its cause, but the cause does not
  // match the wrapper.
  EXPECT_FALSE(base::Is(ErrThing, wrapped));
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> base::Result<int> {
    if (!ok) return base::Fail(base::Wrap("f", ErrThing));
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(base::Is(f(false).error(), ErrThing));
  EXPECT_EQ(f(false).error().Cause()->Text(), "thing went wrong");
}

}  // namespace
