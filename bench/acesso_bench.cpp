// The access-rule lists at scale: the session daemon unpacks both lists on
// every reload and releases the lists they replace.  Unpacking and releasing
// must grow linearly with the rules.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" unpacks and releases a document of 100,000 rules, "ref" two of
// 50,000, the linear expectation.  1.0 is linear, a quadratic step gives
// 0.5; the goal is t100k <= 2.3 x t50k, a ratio of at least 2 / 2.3 = 0.87.
// "<case>/scaling" runs both sizes alternately and reports the best times
// and the cost per rule of the larger over the smaller (1.0: linear).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

char* list_of(const char* name) {
  size_t n = std::strlen(name) + 1;
  char* list = ent_list_alloc(n);
  std::memcpy(list, name, n);
  return list;
}

// The documents, made once per size.
const std::string& user_doc(int n) {
  static std::map<int, std::string> made;
  std::string& doc = made[n];
  if (doc.empty()) {
    acesso_def* head = nullptr;
    for (int i = 0; i < n; i++) {
      auto* a = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
      a->tipo = static_cast<vki8>(i % 2);
      std::snprintf(a->nome, sizeof a->nome, "user%06d", i);
      std::strcpy(a->auth, "Local");
      std::strcpy(a->acl, "perfil");
      a->enabled = 1;
      a->src_ents = list_of("rede interna");
      a->prox = head;
      head = a;
    }
    char* text = nullptr;
    int len = 0;
    if (empacota_acesso(&text, &len, head) == 0) doc.assign(text, static_cast<size_t>(len));
    RecDoc::_xmlFree(text);
    libera_acesso(&head);
  }
  return doc;
}

const std::string& address_doc(int n) {
  static std::map<int, std::string> made;
  std::string& doc = made[n];
  if (doc.empty()) {
    acesso_ip_def* head = nullptr;
    for (int i = 0; i < n; i++) {
      auto* a = static_cast<acesso_ip_def*>(rec_calloc(1, sizeof(acesso_ip_def)));
      std::snprintf(a->acl, sizeof a->acl, "perfil%06d", i);
      a->enabled = 1;
      a->src_ents = list_of("rede visitantes");
      a->prox = head;
      head = a;
    }
    char* text = nullptr;
    int len = 0;
    if (empacota_acesso_ip(&text, &len, head) == 0) doc.assign(text, static_cast<size_t>(len));
    RecDoc::_xmlFree(text);
    libera_acesso_ip(&head);
  }
  return doc;
}

// Unpacks a document and releases the list; the number of rules read.
template <typename T>
long read_and_release(const std::string& doc, int (*unpack)(const char*, int, T**), void (*release)(T**)) {
  T* head = nullptr;
  if (unpack(doc.c_str(), static_cast<int>(doc.size()), &head) != 0) return -1;
  long count = 0;
  for (const T* a = head; a != nullptr; a = a->prox) count++;
  release(&head);
  return count;
}

long users(int n) { return read_and_release(user_doc(n), desempacota_acesso, libera_acesso); }
long addresses(int n) { return read_and_release(address_doc(n), desempacota_acesso_ip, libera_acesso_ip); }

using Run = long (*)(int);
constexpr int kSmall = 50000;
constexpr int kLarge = 100000;

void ours(benchmark::State& st, Run f) {
  if (f(kLarge) != kLarge) st.SkipWithError("the list lost rules");
  for (auto _ : st) benchmark::DoNotOptimize(f(kLarge));
}

void ref(benchmark::State& st, Run f) {
  if (f(kSmall) != kSmall) st.SkipWithError("the list lost rules");
  for (auto _ : st) {
    benchmark::DoNotOptimize(f(kSmall));
    benchmark::DoNotOptimize(f(kSmall));
  }
}

void scaling(benchmark::State& st, Run f) { measure_growth(st, f, kSmall, kLarge); }

}  // namespace

BENCHMARK_CAPTURE(ours, users, users)->Name("users/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ref, users, users)->Name("users/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scaling, users, users)->Name("users/scaling")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(ours, addresses, addresses)->Name("addresses/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ref, addresses, addresses)->Name("addresses/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scaling, addresses, addresses)->Name("addresses/scaling")->Unit(benchmark::kMillisecond)->MinTime(2);
