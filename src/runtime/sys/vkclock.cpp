#include "runtime/sys/vkclock.h"

#include <atomic>

namespace {
std::atomic<long> g_offset{0};
}

time_t vk_time() { return time(nullptr) + g_offset.load(std::memory_order_relaxed); }

void vk_clock_advance(long seconds) { g_offset.fetch_add(seconds, std::memory_order_relaxed); }

void vk_clock_reset() { g_offset.store(0, std::memory_order_relaxed); }
