#include "pkg/common/error.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ErrorTest, WrapKeepsTextAndCause) {
  Error inner("disk full");
  Error outer = Error::Wrap("failed to write", inner);
  EXPECT_EQ(outer.text(), "failed to write: disk full");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "disk full");
  EXPECT_TRUE(outer.Is("disk full"));
}

TEST(ErrorTest, CodeIsFoundThroughWrapping) {
  EXPECT_EQ(Error("plain").code(), 0);
  Error coded = Error::WithCode(404, "Cannot GET /nope");
  EXPECT_EQ(coded.code(), 404);
  EXPECT_EQ(coded.text(), "Cannot GET /nope");
  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", coded));
  EXPECT_EQ(wrapped.code(), 404);
  EXPECT_EQ(wrapped.text(), "outer: middle: Cannot GET /nope");
  // The nearest code wins.
  Error rewrapped = Error::WithCode(422, "x");
  EXPECT_EQ(Error::Wrap("y", rewrapped).code(), 422);
}

}  // namespace
}  // namespace vorn
