// Building a rule's address side: parsing each entity's address, converting,
// sorting and merging the ranges (make_range_array4), the work every rule
// of every reload does for each side.
//
// Pair ("merge/ours" against "merge/ref", ratio printed = ref / ours): "ours"
// builds one side of 60,000 scattered hosts (none adjacent, so nothing
// merges away), "ref" two sides of 30,000: the linear expectation.  A sort
// gives about log(30000) / log(60000) = 0.94; a merge that rescans its
// result for every range would give 0.5.  The goal is a ratio of at least
// 0.8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store/rules/clfwexpand.h"

namespace {

std::vector<Entity> scattered_hosts(int n) {
  std::vector<Entity> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const unsigned a = (static_cast<unsigned>(i) * 2654435761u) % 0x7FFFFFu * 2;  // even: never adjacent
    Entity& e = v[static_cast<size_t>(i)];
    std::snprintf(e.name, sizeof e.name, "h%d", i);
    e.type = ENT_HOST;
    std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "10.%u.%u.%u", (a >> 16) & 255, (a >> 8) & 255, a & 255);
  }
  return v;
}

size_t build(const std::vector<Entity>& v) {
  fwsubnet_array4 a{};
  if (make_range_array4(v.data(), static_cast<int>(v.size()), &a) != 0) std::abort();
  const size_t n = a.size;
  std::free(a.data);
  return n;
}

void merge_ours(benchmark::State& st) {
  const std::vector<Entity> v = scattered_hosts(60000);
  for (auto _ : st) benchmark::DoNotOptimize(build(v));
}
void merge_ref(benchmark::State& st) {
  const std::vector<Entity> v = scattered_hosts(30000);
  for (auto _ : st) {
    benchmark::DoNotOptimize(build(v));
    benchmark::DoNotOptimize(build(v));
  }
}

}  // namespace

BENCHMARK(merge_ours)->Name("merge/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(merge_ref)->Name("merge/ref")->Unit(benchmark::kMillisecond);
