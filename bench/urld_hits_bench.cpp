// The URL analyzer's hits at scale: the configuration daemon packs the whole
// saved-hit array for the administration client, and the array comes back
// through the reader.  Both must grow linearly with the hits.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" works on 20,000 hits of 20 categories each, "ref" twice on 10,000,
// the linear expectation.  1.0 is linear, a quadratic step gives 0.5; the
// goal is t20k <= 2.3 x t10k, a ratio of at least 2 / 2.3 = 0.87.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/proxies/urld_hit_doc.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

std::vector<fwsitefilterd_saved_hit> make_hits(int n) {
  std::vector<fwsitefilterd_saved_hit> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    fwsitefilterd_saved_hit& h = v[static_cast<size_t>(i)];
    h.timestamp = 1700000000 + i;
    h.host = 0x0A000000u + static_cast<vku32>(i);
    h.user = static_cast<vku32>(i % 500);
    h.profile = static_cast<vku32>(i % 7);
    h.n_prof_rule = i % 13;
    h.accepted = static_cast<vku8>(i % 2);
    h.categorized = 1;
    std::snprintf(h.url, sizeof h.url, "http://site%d.example.com/path/%d", i % 997, i);
    for (int k = 0; k < 20; k++) {
      int cat = (i * 7 + k * 12) % 256;  // 20 distinct numbers from 0 to 255
      h.cats.bits[cat / 32] |= 1u << (cat % 32);
    }
  }
  return v;
}

const std::vector<fwsitefilterd_saved_hit>& hits(int n) {
  static const std::vector<fwsitefilterd_saved_hit> h10 = make_hits(10000);
  static const std::vector<fwsitefilterd_saved_hit> h20 = make_hits(20000);
  return n == 10000 ? h10 : h20;
}

std::string pack_once(int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_www_sess(&text, &len, hits(n).data(), n) != 0) std::abort();
  std::string s(text, static_cast<size_t>(len));
  RecDoc::_xmlFree(text);
  return s;
}

const std::string& doc(int n) {
  static const std::string d10 = pack_once(10000);
  static const std::string d20 = pack_once(20000);
  return n == 10000 ? d10 : d20;
}

void unpack_once(int n) {
  fwsitefilterd_saved_hit* out = nullptr;
  int count = 0;
  const std::string& d = doc(n);
  if (desempacota_www_sess(d.c_str(), static_cast<int>(d.size()), &out, &count) != 0 || count != n) std::abort();
  benchmark::DoNotOptimize(out);
  std::free(out);
}

void run_pack(int n) { benchmark::DoNotOptimize(pack_once(n)); }

// Each case runs once untimed first, so that neither size is charged for
// growing the heap on the other's behalf.
template <void (*Once)(int)>
void ours(benchmark::State& st) {
  Once(20000);
  for (auto _ : st) Once(20000);
}
template <void (*Once)(int)>
void ref(benchmark::State& st) {
  Once(10000);
  for (auto _ : st) {
    Once(10000);
    Once(10000);
  }
}

}  // namespace

BENCHMARK(ours<run_pack>)->Name("pack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ref<run_pack>)->Name("pack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(ours<unpack_once>)->Name("unpack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ref<unpack_once>)->Name("unpack/ref")->Unit(benchmark::kMillisecond);
