// parserXML at scale: build a document of N items, write it, parse it and
// read every item back, by iteration (setRoot/backToDocRoot), by index one
// field at a time, and by index alternating two fields of each item as the
// daemons read their tables.  Every step must cost the same per item at
// 10,000 and at 20,000 items.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" does the work once for 20,000 items, "ref" twice for 10,000, the
// linear expectation.  1.0 is linear; a quadratic step gives 0.5.  The goal
// for the alternating-field read is t20k <= 2.3 x t10k, a ratio of at least
// 2 / 2.3 = 0.87.
//
// "scaling" times each step at both sizes and reports, per step, the cost per
// item at 20k over the cost per item at 10k: about 1.0 for linear work, about
// 2 for quadratic work (alternating_per_item_20k_over_10k <= 1.15 is the
// goal).  A ratio of whole-run times hides a quadratic step behind the
// linear ones, and a ratio of total times falls below 2 for linear work
// when one size pays for the other's memory (see settle()).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/xml/parserxml.h"
#include "support/growth.h"

namespace {

const bool kHeapKept = keep_freed_heap(32 << 20);

// glibc merges the small blocks a run freed only at the next large request,
// which is then charged with the whole earlier run: measured alternately, the
// 10k run paid for the 20k run's frees and the other way round, and the
// whole-run ratio came out near 1.4 for linear work.  A large request made
// outside the timing settles each run's frees before the next one starts.
void settle() {
  void* p = std::malloc(1 << 20);
  benchmark::DoNotOptimize(p);
  std::free(p);
}

std::unique_ptr<parserXML> build(int items) {
  int err = 0;
  auto out = std::make_unique<parserXML>(&err, "1.0");
  out->insertChild("", "data", "");
  out->insertChild("/data", "rules", "");
  out->insertChild("/data/rules", "n_rule", items);
  for (int i = 0; i < items; ++i) {
    out->insertChild("/data/rules", "rule", "");
    out->insertChild("/data/rules/rule", "id", i);
    out->insertChild("/data/rules/rule", "name", "regra de acesso \xE9");
    out->insertChild("/data/rules/rule", "ratio", 0.5);
  }
  return out;
}

std::unique_ptr<parserXML> written_and_parsed(parserXML& out) {
  char* text = nullptr;
  int size = 0;
  int err = out.getXmlTree(&text, &size);
  const char* msg = nullptr;
  auto in = std::make_unique<parserXML>(text, size, nullptr, false, &err, &msg, "1.0");
  parserXML::_xmlFree(text);
  return in;
}

long iterate(parserXML& in, int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    if (in.setRoot("/data/rules/rule", i) != 0) return -1;
    int id = 0;
    char name[64];
    in.getTAGValue("/rule/id", &id);
    in.getTAGString("/rule/name", name, sizeof name);
    sum += id + name[0];
    in.backToDocRoot();
  }
  return sum;
}

// One field of every item by index, as XMLReader::getArrayTag reads.
long indexed(parserXML& in, int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    int id = 0;
    in.getTAGValue("/data/rules/rule/id", &id, i);
    sum += id;
  }
  return sum;
}

// Two fields of each item by index, one after the other.
long alternating(parserXML& in, int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    int id = -1;
    char name[64] = "";
    if (in.getTAGValue("/data/rules/rule/id", &id, i) != 0 ||
        in.getTAGString("/data/rules/rule/name", name, sizeof name, i) != 0 || id != i)
      return -1;
    sum += id + name[0];
  }
  return sum;
}

// ---- pairs

long all_steps(int items) {
  auto in = written_and_parsed(*build(items));
  return iterate(*in, items) + indexed(*in, items) + alternating(*in, items);
}

// One untimed round first: the first round of a process grows the heap, and
// on a loaded machine that one slow round could be all that is timed.
void items_ours(benchmark::State& st) {
  benchmark::DoNotOptimize(all_steps(20000));
  for (auto _ : st) benchmark::DoNotOptimize(all_steps(20000));
}

void items_ref(benchmark::State& st) {
  benchmark::DoNotOptimize(all_steps(10000));
  for (auto _ : st) benchmark::DoNotOptimize(all_steps(10000) + all_steps(10000));
}

void alternating_ours(benchmark::State& st) {
  auto in = written_and_parsed(*build(20000));
  for (auto _ : st)
    if (alternating(*in, 20000) < 0) st.SkipWithError("wrong value read");
}

void alternating_ref(benchmark::State& st) {
  auto a = written_and_parsed(*build(10000));
  auto b = written_and_parsed(*build(10000));
  for (auto _ : st)
    if (alternating(*a, 10000) < 0 || alternating(*b, 10000) < 0) st.SkipWithError("wrong value read");
}

// ---- per-step scaling

enum Step { kBuild, kWrite, kParse, kIterate, kIndexed, kAlternating, kFree, kSteps };
const char* const kStepNames[kSteps] = {"build", "write", "parse", "iterate", "indexed", "alternating", "free"};

// Times every step of one round trip of `items` items, in milliseconds.
void round_trip(int items, double ms[kSteps]) {
  using clock = std::chrono::steady_clock;
  auto t = clock::now();
  auto lap = [&](Step s) {
    auto now = clock::now();
    ms[s] = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
  };
  auto out = build(items);
  lap(kBuild);
  char* text = nullptr;
  int size = 0;
  int err = out->getXmlTree(&text, &size);
  lap(kWrite);
  const char* msg = nullptr;
  auto in = std::make_unique<parserXML>(text, size, nullptr, false, &err, &msg, "1.0");
  lap(kParse);
  benchmark::DoNotOptimize(iterate(*in, items));
  lap(kIterate);
  benchmark::DoNotOptimize(indexed(*in, items));
  lap(kIndexed);
  benchmark::DoNotOptimize(alternating(*in, items));
  lap(kAlternating);
  parserXML::_xmlFree(text);
  out.reset();
  in.reset();
  lap(kFree);
}

// Both sizes in turn; the best time of each step at each size is kept, which
// filters out the moments another process takes the machine.
void scaling(benchmark::State& st) {
  double best10[kSteps], best20[kSteps], ms[kSteps];
  std::fill(best10, best10 + kSteps, 1e9);
  std::fill(best20, best20 + kSteps, 1e9);
  for (auto _ : st) {
    settle();
    round_trip(10000, ms);
    for (int s = 0; s < kSteps; ++s) best10[s] = std::min(best10[s], ms[s]);
    settle();
    round_trip(20000, ms);
    for (int s = 0; s < kSteps; ++s) best20[s] = std::min(best20[s], ms[s]);
  }
  double total10 = 0, total20 = 0;
  for (int s = 0; s < kSteps; ++s) {
    st.counters[std::string(kStepNames[s]) + "_per_item_20k_over_10k"] = (best20[s] / 20000) / (best10[s] / 10000);
    total10 += best10[s];
    total20 += best20[s];
  }
  st.counters["all_per_item_20k_over_10k"] = (total20 / 20000) / (total10 / 10000);
  st.counters["alternating_ms_10k"] = best10[kAlternating];
  st.counters["alternating_ms_20k"] = best20[kAlternating];
}

}  // namespace

BENCHMARK(items_ours)->Name("items/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(items_ref)->Name("items/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(alternating_ours)->Name("alternating/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(alternating_ref)->Name("alternating/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(scaling)->Unit(benchmark::kMillisecond)->MinTime(2.0);
