// The checked cursor: a get that does not fit takes nothing and leaves the
// cursor where it was, so a reader can stop at the first short field.
#include "runtime/types/vkcursor.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VkCursor, ShortGetsFailWithoutMoving) {
  const vku8 buf[6] = {1, 2, 3, 4, 5, 6};
  VkCursor c(buf, sizeof buf);
  vku32 w = 0xAAAAAAAA;
  ASSERT_TRUE(c.get_u32(&w));
  EXPECT_EQ(c.left(), 2u);
  vku32 untouched = 0xAAAAAAAA;
  EXPECT_FALSE(c.get_u32(&untouched));
  EXPECT_EQ(untouched, 0xAAAAAAAAu);
  std::vector<vku8> v{9};
  EXPECT_FALSE(c.get_vec(&v, 3));
  EXPECT_EQ(v, std::vector<vku8>{9});
  EXPECT_FALSE(c.skip(3));
  EXPECT_EQ(c.left(), 2u);
  vku16 h = 0;
  ASSERT_TRUE(c.get_u16(&h));
  EXPECT_EQ(h, vku16(5 | 6 << 8));
  vku8 b = 0;
  EXPECT_FALSE(c.get_u8(&b));
  EXPECT_TRUE(c.get_bytes(nullptr, 0));
}

TEST(VkCursor, NoBufferReadsAsEmpty) {
  VkCursor c(nullptr, 100);
  vku8 b = 0;
  EXPECT_EQ(c.left(), 0u);
  EXPECT_FALSE(c.get_u8(&b));
}
