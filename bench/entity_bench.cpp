// The entity table at scale: the merge of two sorted entity documents and
// the unpacking of a whole table, as the configuration store does on every
// reload while the daemons serve requests.  Both must grow linearly.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" works on 20,000 entities per document, "ref" twice on 10,000, the
// linear expectation.  1.0 is linear, a quadratic step gives 0.5; the goal is
// t20k <= 2.3 x t10k, a ratio of at least 2 / 2.3 = 0.87.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/core/entity_merge.h"
#include "records/libera.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

// A sorted table of hosts and services named with `prefix`, interleaving
// with the other document's names.
std::string table(int n, char prefix) {
  std::vector<Entity> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Entity& e = v[static_cast<size_t>(i)];
    std::snprintf(e.name, sizeof e.name, "n%07d%c", i, prefix);
    if (i % 2 == 0) {
      e.type = ENT_HOST;
      std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    } else {
      e.type = ENT_SERVICE;
      e.u.serv.serv_0 = e.u.serv.serv_1 = static_cast<vku16>(i);
      e.u.serv.protocol = 6;
    }
  }
  char* text = nullptr;
  int len = 0;
  if (empacota_entidade_ex(&text, &len, v.data(), n, 0) != 0) std::abort();
  std::string s(text, static_cast<size_t>(len));
  RecDoc::_xmlFree(text);
  return s;
}

struct Pair {
  std::string a, b;
};
const Pair& docs(int n) {
  static Pair p10{table(10000, 'a'), table(10000, 'b')};
  static Pair p20{table(20000, 'a'), table(20000, 'b')};
  return n == 10000 ? p10 : p20;
}

void merge_once(const Pair& p) {
  char* out = nullptr;
  int len = 0;
  if (merge_entities(&out, &len, p.a.c_str(), static_cast<int>(p.a.size()), p.b.c_str(),
                     static_cast<int>(p.b.size())) != 0)
    std::abort();
  benchmark::DoNotOptimize(out);
  std::free(out);
}

void unpack_once(const std::string& doc) {
  Entity* ents = nullptr;
  vki32 n = 0;
  if (desempacota_entidade(doc.c_str(), static_cast<int>(doc.size()), &ents, &n) != 0) std::abort();
  benchmark::DoNotOptimize(ents);
  libera_entidade(&ents, &n);
}

// Each case runs once untimed first, so that neither size is charged for
// growing the heap (faulting its pages in) on the other's behalf.
void merge_ours(benchmark::State& st) {
  const Pair& p = docs(20000);
  merge_once(p);
  for (auto _ : st) merge_once(p);
}
void merge_ref(benchmark::State& st) {
  const Pair& p = docs(10000);
  merge_once(p);
  for (auto _ : st) {
    merge_once(p);
    merge_once(p);
  }
}
void unpack_ours(benchmark::State& st) {
  const Pair& p = docs(20000);
  unpack_once(p.a);
  for (auto _ : st) unpack_once(p.a);
}
void unpack_ref(benchmark::State& st) {
  const Pair& p = docs(10000);
  unpack_once(p.a);
  for (auto _ : st) {
    unpack_once(p.a);
    unpack_once(p.a);
  }
}

}  // namespace

BENCHMARK(merge_ours)->Name("merge/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(merge_ref)->Name("merge/ref")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(unpack_ours)->Name("unpack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_ref)->Name("unpack/ref")->Unit(benchmark::kMillisecond);
