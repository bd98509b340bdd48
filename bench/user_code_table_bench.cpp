// fwpersonad's user-code lookups: every login and every who-is asks the
// table for the code of a known user while holding the session table's
// lock, so a lookup must stay as cheap as a balanced tree's.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" looks 12,000 known keys up in the table of 12,000 codes (the size at
// which old pseudo-users start to be pruned) through prof_get_code, "ref"
// looks the same keys up in a std::map in the same order (user, then
// authenticator, as C strings) under the same kind of lock.  The goal is a
// ratio of at least 0.9: the sorted array's binary search is about as fast
// as the tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "personad/fwpersonad_codes.h"

namespace {

constexpr int kCodes = 12000;

clfwverify_user_code key(int i) {
  clfwverify_user_code c{};
  std::snprintf(c.username, sizeof c.username, "user.%07d@example.org", (i * 7919) % kCodes);
  std::snprintf(c.authenticator, sizeof c.authenticator, "ldap-%d", i % 5);
  return c;
}

const std::vector<clfwverify_user_code>& keys() {
  static const std::vector<clfwverify_user_code> k = [] {
    std::vector<clfwverify_user_code> v;
    for (int i = 0; i < kCodes; ++i) v.push_back(key(i));
    prof_user_codes_reset();
    for (int i = 0; i < kCodes; ++i) {
      clfwverify_user_code r = v[static_cast<size_t>(i)];
      r.code = static_cast<vku32>(i + 1);
      if (prof_add_user_code(&r) <= 0) std::abort();
    }
    return v;
  }();
  return k;
}

void lookup_ours(benchmark::State& st) {
  const auto& k = keys();
  for (auto _ : st)
    for (const auto& c : k) {
      clfwverify_user_code r = c;
      benchmark::DoNotOptimize(prof_get_code(&r));
    }
}

// The same order as the table's: user, then authenticator, as C strings.
struct ByKey {
  bool operator()(const clfwverify_user_code& a, const clfwverify_user_code& b) const {
    int c = std::strcmp(a.username, b.username);
    return c != 0 ? c < 0 : std::strcmp(a.authenticator, b.authenticator) < 0;
  }
};

void lookup_ref(benchmark::State& st) {
  const auto& k = keys();
  std::map<clfwverify_user_code, vku32, ByKey> ref;
  for (size_t i = 0; i < k.size(); ++i) ref[k[i]] = static_cast<vku32>(i + 1);
  std::recursive_mutex lock;  // the table is shared by the daemon's threads
  for (auto _ : st)
    for (const auto& c : k) {
      std::lock_guard<std::recursive_mutex> g(lock);
      benchmark::DoNotOptimize(ref.find(c)->second);
    }
}

}  // namespace

BENCHMARK(lookup_ours)->Name("user_code_lookup/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(lookup_ref)->Name("user_code_lookup/ref")->Unit(benchmark::kMillisecond);
