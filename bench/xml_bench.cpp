// parserXML at scale: build a document of N items, write it, parse it and
// read every item back (setRoot/backToDocRoot iteration and indexed reads).
// The cost must grow linearly: 20,000 items may take at most 2.3 times as
// long as 10,000.
//
// "items/ours" builds and reads one document of 20,000 items; "items/ref"
// does the same for two documents of 10,000, the linear expectation.  The
// printed speed ratio is therefore (2 x t10k) / t20k: 1.0 is perfectly
// linear and anything above 2 / 2.3 = 0.87 meets the bound.  "scaling"
// measures both sizes in one loop and reports the ratio of their best
// times, t_large_over_t_small = t20k / t10k, directly (at most 2.3).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <string>

#include "runtime/xml/parserxml.h"
#include "support/growth.h"

namespace {

// Keep freed memory in the process, as a long-running daemon's heap does.
// Otherwise glibc hands the heap top back to the kernel after each document
// and the larger document alone pays for faulting it in again, which on a
// virtual machine costs more than the parsing and swamps what is measured.
const bool kHeapKept = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}();

// Builds, writes, parses and reads back; returns a checksum.
long roundTrip(int items) {
  int err = 0;
  parserXML out(&err, "1.0");
  out.insertChild("", "data", "");
  out.insertChild("/data", "rules", "");
  out.insertChild("/data/rules", "n_rule", items);
  for (int i = 0; i < items; ++i) {
    out.insertChild("/data/rules", "rule", "");
    out.insertChild("/data/rules/rule", "id", i);
    out.insertChild("/data/rules/rule", "name", "regra de acesso \xE9");
    out.insertChild("/data/rules/rule", "ratio", 0.5);
  }
  char* text = nullptr;
  int size = 0;
  out.getXmlTree(&text, &size);
  const char* msg = nullptr;
  parserXML in(text, size, nullptr, false, &err, &msg, "1.0");
  parserXML::_xmlFree(text);
  long sum = 0;
  int n = 0;
  in.getTAGValue("/data/rules/n_rule", &n);
  for (int i = 0; i < n; ++i) {
    if (in.setRoot("/data/rules/rule", i) != 0) break;
    int id = 0;
    char name[64];
    in.getTAGValue("/rule/id", &id);
    in.getTAGString("/rule/name", name, sizeof name);
    sum += id + name[0];
    in.backToDocRoot();
  }
  for (int i = 0; i < n; ++i) {  // indexed reads, as XMLReader::getArrayTag does
    int id = 0;
    in.getTAGValue("/data/rules/rule/id", &id, i);
    sum += id;
  }
  return sum;
}

void items_ours(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(roundTrip(20000));
}

void items_ref(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(roundTrip(10000));
    benchmark::DoNotOptimize(roundTrip(10000));
  }
}

void scaling(benchmark::State& st) { measure_growth(st, roundTrip, 10000, 20000); }

}  // namespace

BENCHMARK(items_ours)->Name("items/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(items_ref)->Name("items/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(scaling)->Unit(benchmark::kMillisecond)->MinTime(2.0);
