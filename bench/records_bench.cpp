// The record engine at scale: pack and unpack (and release) of an array of
// flat records, of the typed list, and of one record with an inline repeated
// element, each at 10,000 and 20,000 items.  The cost must grow linearly:
// 20,000 items may take at most 2.3 times as long as 10,000.
//
// "<case>/ours" packs and unpacks 20,000 items once; "<case>/ref" does the
// same twice with 10,000, the linear expectation.  The printed speed ratio
// is therefore (2 x t10k) / t20k: 1.0 is perfectly linear, and anything
// above 2 / 2.3 = 0.87 meets the bound.  "<case>/scaling" measures both
// sizes in one loop and reports the best times, t20k / t10k directly
// (t_large_over_t_small, at most 2.3) and the cost per item at 20k over that
// at 10k (per_item_large_over_small, 1.0 is linear).
#include <benchmark/benchmark.h>


#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/engine/typedlist.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

// ---- an array of flat records

struct flat_rec {
  char name[37];
  vku32 id;
  vku16 port;
  vki32 valid_from;
  vku8 action;
  char comment[55];
};

constexpr RecField kFlatRows[] = {
    RF_TEXT(flat_rec, name, "name", RF_REQ),  RF_NUM(flat_rec, id, "id", RF_REQ, 0),
    RF_NUM(flat_rec, port, "port", 0, 1812),  RF_NUM(flat_rec, valid_from, "valid_from", 0, 0),
    RF_NUM(flat_rec, action, "action", 0, 0), RF_TEXT(flat_rec, comment, "comment", 0),
};
constexpr RecTable kFlatTable = REC_TABLE(flat_rec, kFlatRows);
const RecDocSpec kFlatDoc{.collection = "flats", .item = "flat", .count_name = "n_flat", .rows = &kFlatTable};

const flat_rec* flat_input(int n) {
  static std::map<int, flat_rec*> made;
  flat_rec*& recs = made[n];
  if (recs == nullptr) {
    recs = static_cast<flat_rec*>(rec_calloc(static_cast<size_t>(n), sizeof(flat_rec)));
    for (int i = 0; i < n; i++) {
      std::snprintf(recs[i].name, sizeof(recs[i].name), "host-%06d", i);
      recs[i].id = static_cast<vku32>(i);
      recs[i].port = static_cast<vku16>(i);
      recs[i].valid_from = i * 7;
      recs[i].action = static_cast<vku8>(i);
      std::strcpy(recs[i].comment, "regra de acesso \xE9");
    }
  }
  return recs;
}

long array_round_trip(int n) {
  char* text = nullptr;
  int len = 0;
  if (rec_pack(&kFlatDoc, &text, &len, flat_input(n), n, nullptr) != 0) return -1;
  void* out = nullptr;
  int count = 0;
  int rc = rec_unpack(&kFlatDoc, text, len, &out, &count, nullptr);
  RecDoc::_xmlFree(text);
  long sum = rc == 0 ? count + static_cast<flat_rec*>(out)[count - 1].id : -1;
  rec_release(&kFlatDoc, out, count);
  return sum;
}

// ---- the typed list

const char* names_input(int n) {
  static std::map<int, char*> made;
  char*& list = made[n];
  if (list == nullptr) {
    std::string bytes;
    char name[24];
    for (int i = 0; i < n; i++) {
      std::snprintf(name, sizeof(name), "entity-%06d", i);
      bytes.append(name, std::strlen(name) + 1);
    }
    list = ent_list_alloc(bytes.size());
    std::memcpy(list, bytes.data(), bytes.size());
  }
  return list;
}

long list_round_trip(int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_list(&text, &len, 2, names_input(n)) != 0) return -1;
  vki8 tipo = 0;
  char* list = nullptr;
  int rc = desempacota_list(text, len, &tipo, &list);
  RecDoc::_xmlFree(text);
  long sum = rc == 0 ? ent_list_size(list) : -1;
  rec_free(list);
  return sum;
}

// ---- one record with a repeated element in an owned array

struct member {
  vku64 id;
  char name[37];
};
struct holder {
  char name[37];
  vki32 n_members;
  member* members;
};

constexpr RecField kMemberRows[] = {
    RF_NUM(member, id, "id", RF_REQ, 0),
    RF_TEXT(member, name, "name", RF_REQ),
};
constexpr RecTable kMemberTable = REC_TABLE(member, kMemberRows);
constexpr RecRepeatSpec kMembers{.elem = &kMemberTable,
                                 .store = RS_ARRAY,
                                 .count_off = REC_OFF(holder, n_members),
                                 .count_kind = REC_KIND(holder, n_members)};
constexpr RecField kHolderRows[] = {
    RF_TEXT(holder, name, "name", RF_REQ),
    RF_NUM(holder, n_members, "set_size", RF_REQ, 0),
    RF_REPEAT(holder, members, "set_names/set_name", RF_REQ, kMembers),
};
constexpr RecTable kHolderTable = REC_TABLE(holder, kHolderRows);
const RecDocSpec kHolderDoc{.collection = "groups", .item = "group", .count_name = "n_group", .rows = &kHolderTable};

const holder* holder_input(int n) {
  static std::map<int, holder*> made;
  holder*& h = made[n];
  if (h == nullptr) {
    h = static_cast<holder*>(rec_calloc(1, sizeof(holder)));
    std::strcpy(h->name, "big group");
    h->n_members = n;
    h->members = static_cast<member*>(rec_calloc(static_cast<size_t>(n), sizeof(member)));
    for (int i = 0; i < n; i++) {
      h->members[i].id = static_cast<vku64>(i) * 1000003u;
      std::snprintf(h->members[i].name, sizeof(h->members[i].name), "member-%06d", i);
    }
  }
  return h;
}

long repeat_round_trip(int n) {
  char* text = nullptr;
  int len = 0;
  if (rec_pack(&kHolderDoc, &text, &len, holder_input(n), 1, nullptr) != 0) return -1;
  void* out = nullptr;
  int count = 0;
  int rc = rec_unpack(&kHolderDoc, text, len, &out, &count, nullptr);
  RecDoc::_xmlFree(text);
  long sum = rc == 0 && count == 1 ? static_cast<holder*>(out)->n_members : -1;
  rec_release(&kHolderDoc, out, count);
  return sum;
}

// ---- the measures shared by the three cases

using RoundTrip = long (*)(int);

void ours(benchmark::State& st, RoundTrip f) {
  for (auto _ : st) benchmark::DoNotOptimize(f(20000));
}

void ref(benchmark::State& st, RoundTrip f) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(f(10000));
    benchmark::DoNotOptimize(f(10000));
  }
}

void scaling(benchmark::State& st, RoundTrip f) {
  if (f(10000) != f(10000) || f(20000) <= 0) st.SkipWithError("the round trip lost records");
  measure_growth(st, f, 10000, 20000);
}

}  // namespace

BENCHMARK_CAPTURE(ours, array, array_round_trip)->Name("array/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ref, array, array_round_trip)->Name("array/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scaling, array, array_round_trip)->Name("array/scaling")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(ours, typed_list, list_round_trip)->Name("typed_list/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ref, typed_list, list_round_trip)->Name("typed_list/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scaling, typed_list, list_round_trip)
    ->Name("typed_list/scaling")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(ours, repeat, repeat_round_trip)->Name("repeat/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ref, repeat, repeat_round_trip)->Name("repeat/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scaling, repeat, repeat_round_trip)
    ->Name("repeat/scaling")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
