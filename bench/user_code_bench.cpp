// The user-code table at the size a busy appliance reaches: fwpersonad's
// saver packs the whole table after every new code, and a reload or a
// cluster member's start unpacks it.  Both must grow linearly.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" packs or unpacks 50,000 codes, "ref" does it twice on 25,000, the
// linear expectation.  1.0 is linear, a quadratic step gives 0.5; the goal is
// t50k <= 2.3 x t25k, a ratio of at least 2 / 2.3 = 0.87.
#include <benchmark/benchmark.h>


#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/system/user_code.h"
#include "support/growth.h"

namespace {

constexpr int kLarge = 50000;
constexpr int kSmall = kLarge / 2;

const bool kHeapKept = keep_freed_heap(64 << 20);

std::vector<clfwverify_user_code> codes(int n) {
  std::vector<clfwverify_user_code> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    clfwverify_user_code& c = v[static_cast<size_t>(i)];
    std::snprintf(c.username, sizeof c.username, "user.%07d@example.org", i);
    std::snprintf(c.authenticator, sizeof c.authenticator, "ldap-%d", i % 5);
    std::snprintf(c.group, sizeof c.group, "department %d", i % 40);
    c.first_logon = 1700000000 + i;
    c.code = static_cast<vku32>(i + 1);
  }
  return v;
}

const std::vector<clfwverify_user_code>& table(int n) {
  static const std::vector<clfwverify_user_code> small = codes(kSmall), large = codes(kLarge);
  return n == kSmall ? small : large;
}

std::string pack_once(int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_user_codes(&text, &len, table(n).data(), n) != 0) std::abort();
  std::string s(text, static_cast<size_t>(len));
  std::free(text);
  return s;
}

const std::string& doc(int n) {
  static const std::string small = pack_once(kSmall), large = pack_once(kLarge);
  return n == kSmall ? small : large;
}

void unpack_once(int n) {
  clfwverify_user_code* recs = nullptr;
  int count = 0;
  const std::string& d = doc(n);
  if (desempacota_user_codes(d.c_str(), static_cast<int>(d.size()), &recs, &count) != 0 || count != n) std::abort();
  benchmark::DoNotOptimize(recs);
  std::free(recs);
}

// Each case runs once untimed first, so that neither size is charged for
// growing the heap on the other's behalf.
void pack_ours(benchmark::State& st) {
  pack_once(kLarge);
  for (auto _ : st) benchmark::DoNotOptimize(pack_once(kLarge));
}
void pack_ref(benchmark::State& st) {
  pack_once(kSmall);
  for (auto _ : st) {
    benchmark::DoNotOptimize(pack_once(kSmall));
    benchmark::DoNotOptimize(pack_once(kSmall));
  }
}
void unpack_ours(benchmark::State& st) {
  unpack_once(kLarge);
  for (auto _ : st) unpack_once(kLarge);
}
void unpack_ref(benchmark::State& st) {
  unpack_once(kSmall);
  for (auto _ : st) {
    unpack_once(kSmall);
    unpack_once(kSmall);
  }
}

// Both sizes alternately, best time of each: the per-item cost at 50,000
// over that at 25,000 (1.0: linear), steady even on a busy machine.
void pack_scaling(benchmark::State& st) {
  measure_growth(
      st, [](int n) { return pack_once(n).size(); }, kSmall, kLarge);
}
void unpack_scaling(benchmark::State& st) {
  measure_growth(
      st,
      [](int n) {
        unpack_once(n);
        return n;
      },
      kSmall, kLarge);
}

}  // namespace

BENCHMARK(pack_ours)->Name("user_codes_pack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_ref)->Name("user_codes_pack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_scaling)->Name("user_codes_pack/scaling")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(unpack_ours)->Name("user_codes_unpack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_ref)->Name("user_codes_unpack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_scaling)->Name("user_codes_unpack/scaling")->Unit(benchmark::kMillisecond)->MinTime(3);
