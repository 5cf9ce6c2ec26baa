/*
 * Checks how base::Context cancels: a callback stays registered as long as the handle from
 * OnCancel lives, and cancelling a parent reaches its children but not the reverse.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

namespace {

TEST(Context, CallbacksRunOnceAndUnregister) {
  auto ctx = base::Context::WithCancel();
  int fired = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++fired; });
  { auto gone = ctx.OnCancel([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  auto parent = base::Context::WithCancel();
  auto child = parent.Child();
  auto other = parent.Child();
  other.Cancel();
  EXPECT_FALSE(parent.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(base::Context::Background().Cancelled());
}

}  // namespace
