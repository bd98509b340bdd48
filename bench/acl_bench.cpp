// The access-profile list at scale: the session daemon unpacks the whole
// list on every reload (while its workers serve logins) and releases the
// list it replaces.  Unpacking and releasing must grow linearly with the
// profiles.
//
// Each profile holds 50 rules: 20 filter rules and 10 SOCKS rules (each with
// a source, a destination and a service entity), 10 SSL rules and 10
// client-security rules, beside a web site, a route, an address pool and
// its messenger part.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" unpacks and releases a list of 2,000 profiles, "ref" two lists of
// 1,000, the linear expectation.  1.0 is linear, a quadratic step gives 0.5;
// the goal is t2000 <= 2.3 x t1000, a ratio of at least 2 / 2.3 = 0.87.
// "<case>/scaling" runs both sizes alternately and reports the best times
// and the cost per profile of the larger over the smaller (1.0: linear);
// "<case>/scaling_cpu" does the same with the thread's CPU time, which the
// other processes of a busy machine do not inflate.
#include <benchmark/benchmark.h>


#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acl_doc.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

template <typename T>
T* new_array(int n) {
  return static_cast<T*>(rec_calloc(static_cast<size_t>(n), sizeof(T)));
}

char* list_of(const char* name) {
  size_t n = std::strlen(name) + 1;
  char* list = ent_list_alloc(n);
  std::memcpy(list, name, n);
  return list;
}

Entity* one_entity(const char* name, vku8 type) {
  auto* e = new_array<Entity>(1);
  std::strcpy(e->name, name);
  e->type = type;
  return e;
}

Rule* filter_rules(int n, int first_serial) {
  Rule* r = new_array<Rule>(n);
  for (int i = 0; i < n; i++) {
    r[i].source_ents = one_entity("rede interna", ENT_NETWORK);
    r[i].n_source_ents = 1;
    r[i].dest_ents = one_entity("servidor web", ENT_HOST);
    r[i].n_dest_ents = 1;
    r[i].services = one_entity("http", ENT_SERVICE);
    r[i].n_services = 1;
    r[i].action = 1;
    r[i].enabled = 1;
    r[i].serial_num = static_cast<vku32>(first_serial + i);
    std::snprintf(r[i].comment, sizeof r[i].comment, "regra %d", i);
    std::strcpy(r[i].group_name, "geral");
    std::memset(r[i].week, 1, sizeof r[i].week);
  }
  return r;
}

acl_def* profile(int i) {
  auto* a = new_array<acl_def>(1);
  std::snprintf(a->nome, sizeof a->nome, "perfil%05d", i);
  a->prof_serial = static_cast<vku32>(i + 1);
  a->n_rules = 20;
  a->rules = filter_rules(20, 1);
  a->n_rules_socks = 10;
  a->rules_socks = filter_rules(10, 100);
  a->n_rules_ssl = 10;
  a->rules_ssl = new_array<Rule_ssl>(10);
  for (int k = 0; k < 10; k++) {
    a->rules_ssl[k].dest_ents = list_of("bancos");
    a->rules_ssl[k].services = list_of("https");
    a->rules_ssl[k].action = 1;
  }
  a->security.flags = 1;
  a->security.n_rules = 10;
  a->security.rules = new_array<security_rule>(10);
  for (int k = 0; k < 10; k++) {
    a->security.rules[k].n_itens = 1;
    a->security.rules[k].itens = new_array<security_rule_item>(1);
    a->security.rules[k].itens[0] = {static_cast<vku32>(k + 1), 1};
  }
  a->n_http = 1;
  a->sites_http = new_array<site_def>(1);
  a->sites_http->cat_ents = list_of("noticias");
  a->sites_http->acao = 1;
  a->blocked_files = new_array<http_av_def>(1);
  a->tunnel.n_routes = 1;
  a->tunnel.routes = new_array<auth_route>(1);
  a->tunnel.addr_pool_ents = list_of("pool vpn");
  a->msn.flags = 1;
  std::memset(a->week, 0xFF, sizeof a->week);
  return a;
}

// The documents, made once per size.
const std::string& acl_doc(int n) {
  static std::map<int, std::string> made;
  std::string& doc = made[n];
  if (doc.empty()) {
    acl_def* head = nullptr;
    for (int i = n - 1; i >= 0; i--) {
      acl_def* a = profile(i);
      a->prox = head;
      head = a;
    }
    char* text = nullptr;
    int len = 0;
    if (empacota_acl(&text, &len, head, static_cast<vku32>(n)) == 0) doc.assign(text, static_cast<size_t>(len));
    RecDoc::_xmlFree(text);
    libera_acl2(&head);
  }
  return doc;
}

// Unpacks a list and releases it; the number of profiles read.
long profiles(int n) {
  const std::string& doc = acl_doc(n);
  acl_def* head = nullptr;
  vku32 serial = 0;
  if (desempacota_acl(doc.c_str(), static_cast<int>(doc.size()), &head, &serial) != 0) return -1;
  long count = 0;
  for (const acl_def* a = head; a != nullptr; a = a->prox) count += a->n_rules == 20 && a->security.n_rules == 10;
  libera_acl2(&head);
  return count;
}

constexpr int kSmall = 1000;
constexpr int kLarge = 2000;

void ours(benchmark::State& st) {
  if (profiles(kLarge) != kLarge) st.SkipWithError("the list lost profiles or rules");
  st.counters["doc_mb"] = static_cast<double>(acl_doc(kLarge).size()) / 1e6;
  for (auto _ : st) benchmark::DoNotOptimize(profiles(kLarge));
}

void ref(benchmark::State& st) {
  if (profiles(kSmall) != kSmall) st.SkipWithError("the list lost profiles or rules");
  for (auto _ : st) {
    benchmark::DoNotOptimize(profiles(kSmall));
    benchmark::DoNotOptimize(profiles(kSmall));
  }
}

void scaling(benchmark::State& st) { measure_growth(st, profiles, kSmall, kLarge); }

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void scaling_cpu(benchmark::State& st) {
  double best_small = 1e12, best_large = 1e12;
  for (auto _ : st) {
    double a = cpu_ms();
    benchmark::DoNotOptimize(profiles(kSmall));
    double b = cpu_ms();
    benchmark::DoNotOptimize(profiles(kLarge));
    double c = cpu_ms();
    best_small = std::min(best_small, b - a);
    best_large = std::min(best_large, c - b);
  }
  st.counters["best_cpu_ms_small"] = best_small;
  st.counters["best_cpu_ms_large"] = best_large;
  st.counters["t_large_over_t_small"] = best_large / best_small;
}

}  // namespace

BENCHMARK(ours)->Name("profiles/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ref)->Name("profiles/ref")->Unit(benchmark::kMillisecond);
// Several alternations, so that the best times outlast the moments the
// machine is busy elsewhere.
BENCHMARK(scaling)->Name("profiles/scaling")->Unit(benchmark::kMillisecond)->MinTime(30);
BENCHMARK(scaling_cpu)->Name("profiles/scaling_cpu")->Unit(benchmark::kMillisecond)->MinTime(30);
