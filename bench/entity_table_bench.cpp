// The entity table as the configuration store serves it: loading the whole
// file (container, document, cluster hosts), the deep copy every reader gets
// from the cache, and the lookup by name.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// - load and copy: "ours" handles 20,000 entities, "ref" twice 10,000, the
//   linear expectation: 1.0 is linear, a quadratic step gives 0.5; the goal
//   is a ratio of at least 0.87 (t20k <= 2.3 x t10k).
// - lookup: "ours" looks 4,096 names up in 20,000 entities, "ref" the same
//   number in 5,000 (both tables about as large as the processor's
//   second-level cache or larger, so that the comparison is of the search
//   more than of the cache).  A search by halving gives log2(5000) /
//   log2(20000) = 0.86; a scan would give 0.25.  The goal is a ratio of at
//   least 0.6, which leaves room for a busy machine's noise and none for a
//   scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/entity/clfwentity.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

std::vector<Entity> hosts(int n) {
  std::vector<Entity> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Entity& e = v[static_cast<size_t>(i)];
    std::snprintf(e.name, sizeof e.name, "host-%07d", i);
    e.type = ENT_HOST;
    std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  }
  return v;
}

// A sandbox root per table size, holding its entity file.
struct Root {
  std::string dir;
  explicit Root(int n) {
    char tmpl[] = "/tmp/vkbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::filesystem::create_directories(dir + "/vekmar/config/firewall");
    std::vector<Entity> v = hosts(n);
    char* text = nullptr;
    int len = 0;
    if (empacota_entidade_ex(&text, &len, v.data(), n, 0) != 0) std::abort();
    if (save_gz_file((dir + kEntityFile).c_str(), (dir + "/vekmar/config/firewall/entidades.tmp").c_str(), 0640, text,
                     len) != 0)
      std::abort();
    RecDoc::_xmlFree(text);
  }
  ~Root() { std::filesystem::remove_all(dir); }
  void use() const { setenv("VEKMAR_ROOT", dir.c_str(), 1); }
};

const Root& root(int n) {
  static Root r10k(10000), r20k(20000);
  return n == 10000 ? r10k : r20k;
}

void load_once(int n) {
  root(n).use();
  Entity* t = nullptr;
  int count = 0;
  if (fw_recebe_entity_ex(&t, &count) != 0 || count != n) std::abort();
  benchmark::DoNotOptimize(t);
  libera_entidade(&t, &count);
}

// The cached read.  The cache holds one table: each case first reads its own
// root untimed (the load), so every timed read is the copy alone.
void copy_once(int n) {
  root(n).use();
  Entity* t = nullptr;
  int count = 0;
  if (fw_recebe_entity(&t, &count) != 0 || count != n) std::abort();
  benchmark::DoNotOptimize(t);
  fw_destroy_ents(t, count);
}

void load_ours(benchmark::State& st) {
  load_once(20000);
  for (auto _ : st) load_once(20000);
}
void load_ref(benchmark::State& st) {
  load_once(10000);
  for (auto _ : st) {
    load_once(10000);
    load_once(10000);
  }
}
void copy_ours(benchmark::State& st) {
  copy_once(20000);
  for (auto _ : st) copy_once(20000);
}
void copy_ref(benchmark::State& st) {
  copy_once(10000);
  for (auto _ : st) {
    copy_once(10000);
    copy_once(10000);
  }
}

constexpr int kLookups = 4096;

void lookup_in(benchmark::State& st, int n) {
  std::vector<Entity> v = hosts(n);
  std::vector<std::string> keys;
  for (int i = 0; i < kLookups; i++) keys.push_back(v[static_cast<size_t>((i * 7919) % n)].name);
  for (auto _ : st) {
    for (const std::string& k : keys) benchmark::DoNotOptimize(fw_procura_entity_bin(v.data(), n, k.c_str()));
  }
}
void lookup_ours(benchmark::State& st) { lookup_in(st, 20000); }
void lookup_ref(benchmark::State& st) { lookup_in(st, 5000); }

}  // namespace

BENCHMARK(load_ours)->Name("load/ours")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(load_ref)->Name("load/ref")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(copy_ours)->Name("copy/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_ref)->Name("copy/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(lookup_ours)->Name("lookup/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(lookup_ref)->Name("lookup/ref")->Unit(benchmark::kMicrosecond);
