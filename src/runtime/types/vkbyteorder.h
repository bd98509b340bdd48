// Loading and storing 32-bit words in a fixed byte order, for ciphers, digests
// and file headers whose bytes must not depend on the host.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

#include "runtime/types/vktypes.h"

namespace vkbyteorder_detail {

// At run time one unaligned load plus at most one byte swap; in a constant
// expression the same value from shifts.
constexpr vku32 load_native32(const vku8* p) {
  if (std::is_constant_evaluated()) {
    if constexpr (std::endian::native == std::endian::little)
      return vku32{p[0]} | (vku32{p[1]} << 8) | (vku32{p[2]} << 16) | (vku32{p[3]} << 24);
    else
      return vku32{p[3]} | (vku32{p[2]} << 8) | (vku32{p[1]} << 16) | (vku32{p[0]} << 24);
  }
  vku32 v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr void store_native32(vku8* p, vku32 v) {
  if (std::is_constant_evaluated()) {
    for (int i = 0; i < 4; ++i) {
      const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
      p[i] = static_cast<vku8>(v >> shift);
    }
    return;
  }
  std::memcpy(p, &v, 4);
}

constexpr vku32 to_order(vku32 v, std::endian order) { return std::endian::native == order ? v : __builtin_bswap32(v); }

}  // namespace vkbyteorder_detail

// The word whose least significant byte is p[0].
constexpr vku32 vk_load_le32(const vku8* p) {
  return vkbyteorder_detail::to_order(vkbyteorder_detail::load_native32(p), std::endian::little);
}

// The word whose most significant byte is p[0].
constexpr vku32 vk_load_be32(const vku8* p) {
  return vkbyteorder_detail::to_order(vkbyteorder_detail::load_native32(p), std::endian::big);
}

constexpr void vk_store_le32(vku8* p, vku32 v) {
  vkbyteorder_detail::store_native32(p, vkbyteorder_detail::to_order(v, std::endian::little));
}

constexpr void vk_store_be32(vku8* p, vku32 v) {
  vkbyteorder_detail::store_native32(p, vkbyteorder_detail::to_order(v, std::endian::big));
}
