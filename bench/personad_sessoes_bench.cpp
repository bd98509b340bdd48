// fwpersonad's session table at its limit of 40,000 addresses: every
// session request, keep-alive and listing looks an address up; every login
// of a new address and every logout inserts or removes one, moving the tail
// of the sorted index under the table's write lock.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// - lookup: an address lookup in the full table against std::map::find over
//   the same 40,000 keys.  Goal: at least 1 (bisection over one contiguous
//   array is no slower than a tree).
// - insert_remove: a new address logged in and out of a table of 39,999
//   against std::map insert and erase with the same 2016-byte session
//   allocation.  No goal: it shows the price of the sorted array, which the
//   listing's order and the lookups pay for.
// - login_budget: the same insert and remove against one 1024-bit modular
//   exponentiation with a full-size exponent, the RSA step that every
//   session request costs its worker anyway.  Goal: at least 1, so that
//   the table's moves never cost more than a login's own arithmetic.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "personad/fwpersonad_sessoes.h"
#include "support/growth.h"

namespace {

constexpr int kFull = FWPERSONAD_TABLE_SIZE;
constexpr int kProbes = 4096;

const bool kHeapKept = keep_freed_heap(64 << 20);

// kFull distinct addresses in random order, and kProbes more that are not
// among them.
struct Addresses {
  std::vector<vku32> in, out;
  Addresses() {
    std::mt19937 rng(1022);
    std::vector<vku32> all;
    while (all.size() < static_cast<size_t>(kFull + kProbes)) {
      for (int i = 0; i < 1000; i++) all.push_back(static_cast<vku32>(rng()));
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
    }
    std::shuffle(all.begin(), all.end(), rng);
    in.assign(all.begin(), all.begin() + kFull);
    out.assign(all.begin() + kFull, all.begin() + kFull + kProbes);
  }
};

const Addresses& addresses() {
  static const Addresses a;
  return a;
}

// The daemon's table, holding the first `n` addresses.
struct Table {
  FwpSessTable t;
  explicit Table(int n) {
    if (fwpersonad_init_sessoes(&t, kFull) != 0) std::abort();
    for (int i = 0; i < n; i++) login(addresses().in[static_cast<size_t>(i)]);
  }
  ~Table() {
    while (t.n_sess > 0) fwpersonad_remove_sessao(&t, &t.entries[t.n_sess - 1], &t.entries[t.n_sess - 1].sessao[0]);
  }
  void login(vku32 ip) {
    fwpersonad_request_sessao req{ip, 0, 0, "user", nullptr};
    if (fwpersonad_request_session(&t, &req) != 0) std::abort();
  }
  void logout(vku32 ip) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    if (fwpersonad_procura_sessao_ip(&t, &s, &e, ip) != 0 || fwpersonad_remove_sessao(&t, e, s) != 0) std::abort();
  }
};

using RefMap = std::map<vku32, std::unique_ptr<fwpersonad_sessao, decltype(&std::free)>>;

RefMap ref_map(int n) {
  RefMap m;
  for (int i = 0; i < n; i++)
    m.emplace(
        addresses().in[static_cast<size_t>(i)],
        RefMap::mapped_type(static_cast<fwpersonad_sessao*>(std::calloc(1, sizeof(fwpersonad_sessao))), std::free));
  return m;
}

void lookup_ours(benchmark::State& st) {
  Table t(kFull);
  size_t i = 0;
  for (auto _ : st) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    benchmark::DoNotOptimize(fwpersonad_procura_sessao_ip(&t.t, &s, &e, addresses().in[i++ % kFull]));
    benchmark::DoNotOptimize(s);
  }
}

void lookup_ref(benchmark::State& st) {
  RefMap m = ref_map(kFull);
  size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(m.find(addresses().in[i++ % kFull]));
}

void insert_remove_ours(benchmark::State& st) {
  Table t(kFull - 1);
  size_t i = 0;
  for (auto _ : st) {
    vku32 ip = addresses().out[i++ % kProbes];
    t.login(ip);
    t.logout(ip);
  }
}

void insert_remove_ref(benchmark::State& st) {
  RefMap m = ref_map(kFull - 1);
  size_t i = 0;
  for (auto _ : st) {
    vku32 ip = addresses().out[i++ % kProbes];
    m.emplace(
        ip, RefMap::mapped_type(static_cast<fwpersonad_sessao*>(std::calloc(1, sizeof(fwpersonad_sessao))), std::free));
    m.erase(ip);
  }
}

// A 1024-bit modular exponentiation with a 1024-bit exponent and a scratch
// context, as a worker decrypts a session request's block.
void login_budget_ref(benchmark::State& st) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *n = BN_new(), *d = BN_new(), *c = BN_new(), *m = BN_new();
  BN_rand(n, 1024, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
  BN_rand_range(d, n);
  BN_rand_range(c, n);
  for (auto _ : st) {
    BN_mod_exp(m, c, d, n, ctx);
    benchmark::DoNotOptimize(m);
  }
  BN_free(n);
  BN_free(d);
  BN_free(c);
  BN_free(m);
  BN_CTX_free(ctx);
}

}  // namespace

BENCHMARK(lookup_ours)->Name("lookup/ours");
BENCHMARK(lookup_ref)->Name("lookup/ref");
BENCHMARK(insert_remove_ours)->Name("insert_remove/ours");
BENCHMARK(insert_remove_ref)->Name("insert_remove/ref");
BENCHMARK(insert_remove_ours)->Name("login_budget/ours");
BENCHMARK(login_budget_ref)->Name("login_budget/ref");
