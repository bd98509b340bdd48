// Growth of a cost with the input's size: both sizes are run alternately and
// the best time of each is kept, which filters out the moments another
// process takes the machine.  Reports the best times, their ratio and the
// cost per item of the larger size over that of the smaller (1.0: linear).
#pragma once

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>

// Keeps freed memory in the process, as a long-running daemon's heap does.
// Otherwise glibc hands the heap top back to the kernel after each run and
// the larger size alone pays for faulting it in again, which on a virtual
// machine can cost more than what is measured.  Blocks up to
// `mmap_threshold` bytes come from the heap.  Call it
// once from a static initialiser of the benchmark's file.
inline bool keep_freed_heap(int mmap_threshold) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  return true;
}

template <typename Run>
void measure_growth(benchmark::State& st, Run&& run, int small, int large) {
  using clock = std::chrono::steady_clock;
  double best_small = 1e9, best_large = 1e9;
  for (auto _ : st) {
    auto a = clock::now();
    benchmark::DoNotOptimize(run(small));
    auto b = clock::now();
    benchmark::DoNotOptimize(run(large));
    auto c = clock::now();
    best_small = std::min(best_small, std::chrono::duration<double, std::milli>(b - a).count());
    best_large = std::min(best_large, std::chrono::duration<double, std::milli>(c - b).count());
  }
  st.counters["best_ms_small"] = best_small;
  st.counters["best_ms_large"] = best_large;
  st.counters["t_large_over_t_small"] = best_large / best_small;
  st.counters["per_item_large_over_small"] = (best_large / large) / (best_small / small);
}
