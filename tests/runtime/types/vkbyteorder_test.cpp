/*
 * Checks 32-bit little- and big-endian loads and stores, first in constant expressions and then at
 * run time at odd offsets into byte buffers.
 */
#include "runtime/types/vkbyteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

constexpr std::array<vku8, 4> kBytes{0x01, 0x02, 0x03, 0x04};

// Both orders must also work where the compiler evaluates them.
static_assert(vk_load_le32(kBytes.data()) == 0x04030201u);
static_assert(vk_load_be32(kBytes.data()) == 0x01020304u);
static_assert([] {
  std::array<vku8, 8> b{};
  vk_store_le32(b.data(), 0x04030201u);
  vk_store_be32(b.data() + 4, 0x01020304u);
  return b == std::array<vku8, 8>{1, 2, 3, 4, 1, 2, 3, 4};
}());

TEST(VkByteOrder, RunTimeLoadsAndStoresAtAnyAlignment) {
  // The neighbours 0xff and 0xee differ from the four bytes loaded, so a load that strays by one
  // gives a wrong value.
  vku8 buf[8] = {0xff, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0, 0};
  EXPECT_EQ(vk_load_le32(buf + 1), 0xddccbbaau);
  EXPECT_EQ(vk_load_be32(buf + 1), 0xaabbccddu);
  // Byte 0 must stay zero, which shows that neither store writes ahead of its target.
  vku8 out[9] = {};
  vk_store_le32(out + 1, 0xddccbbaau);
  vk_store_be32(out + 5, 0xddccbbaau);
  const vku8 want[9] = {0, 0xaa, 0xbb, 0xcc, 0xdd, 0xdd, 0xcc, 0xbb, 0xaa};
  EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
}

}  // namespace
