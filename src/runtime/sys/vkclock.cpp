#include "runtime/sys/vkclock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
std::atomic<long long> g_offset_ms{0};
std::atomic<bool> g_virtual_pauses{false};
// While pauses are virtual the real part of the clock stands still at this
// value, so only pauses and advances move it and a test counts exactly.
std::atomic<long long> g_frozen_ms{0};

long long real_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
long long real_ms() { return real_us() / 1000; }

// The offset that a test wrote for this process, in milliseconds; 0 when
// none is set or the file holds no number.
long long file_offset_ms() {
  const char* path = std::getenv(VK_CLOCK_FILE_ENV);
  if (path == nullptr || *path == '\0') return 0;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  long long seconds = 0;
  if (std::fscanf(f, "%lld", &seconds) != 1) seconds = 0;
  std::fclose(f);
  return seconds * 1000;
}
}  // namespace

time_t vk_time() {
  if (!g_virtual_pauses.load(std::memory_order_relaxed))
    return time(nullptr) + static_cast<time_t>((g_offset_ms.load(std::memory_order_relaxed) + file_offset_ms()) / 1000);
  return static_cast<time_t>(vk_time_ms() / 1000);
}

long long vk_time_ms() { return vk_time_us() / 1000; }

long long vk_time_us() {
  long long base =
      g_virtual_pauses.load(std::memory_order_relaxed) ? g_frozen_ms.load(std::memory_order_relaxed) * 1000 : real_us();
  return base + (g_offset_ms.load(std::memory_order_relaxed) + file_offset_ms()) * 1000;
}

void vk_clock_advance(long seconds) { g_offset_ms.fetch_add(seconds * 1000LL, std::memory_order_relaxed); }

void vk_clock_reset() {
  g_offset_ms.store(0, std::memory_order_relaxed);
  g_virtual_pauses.store(false, std::memory_order_relaxed);
}

void vk_pause_ms(long ms) {
  if (ms <= 0) return;
  if (g_virtual_pauses.load(std::memory_order_relaxed))
    g_offset_ms.fetch_add(ms, std::memory_order_relaxed);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void vk_clock_virtual_pauses(bool on) {
  if (on) g_frozen_ms.store(real_ms(), std::memory_order_relaxed);
  g_virtual_pauses.store(on, std::memory_order_relaxed);
}
