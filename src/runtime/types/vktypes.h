// Fixed-width integers of the firewall's records and wire formats, and the
// 64-bit identifier of an appliance and of a cluster member.
#pragma once

#include <cstdint>

typedef uint8_t vku8;
typedef int8_t vki8;
typedef uint16_t vku16;
typedef int16_t vki16;
typedef uint32_t vku32;
typedef int32_t vki32;
typedef uint64_t vku64;
typedef int64_t vki64;

typedef vku64 vkid;

static_assert(sizeof(vku8) == 1 && sizeof(vki8) == 1);
static_assert(sizeof(vku16) == 2 && sizeof(vki16) == 2);
static_assert(sizeof(vku32) == 4 && sizeof(vki32) == 4);
static_assert(sizeof(vku64) == 8 && sizeof(vki64) == 8);
static_assert(sizeof(vkid) == 8);
static_assert(static_cast<vki8>(-1) < 0 && static_cast<vku8>(-1) > 0);
