// The query result at the sizes a long event search returns: every record
// with both texts full of "&" and accented letters, whose escaped form is
// several times their length, so the result text grows past its first
// reservation on every record.  Its cost must grow linearly.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" packs 10,000 records, "ref" packs 5,000 twice, the linear
// expectation.  1.0 is linear, a quadratic step gives 0.5; the goal is
// t10k <= 2.3 x t5k, a ratio of at least 2 / 2.3 = 0.87.
#include <benchmark/benchmark.h>


#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "records/system/fwlogquery.h"
#include "support/growth.h"

namespace {

constexpr int kLarge = 10000;
constexpr int kSmall = kLarge / 2;

const bool kHeapKept = keep_freed_heap(64 << 20);

const std::vector<fwlogquery_resdata>& records() {
  static const std::vector<fwlogquery_resdata> v = [] {
    std::vector<fwlogquery_resdata> r(kLarge);
    for (int i = 0; i < kLarge; i++) {
      fwlogquery_resdata& e = r[static_cast<size_t>(i)];
      std::memset(&e, 0, sizeof e);
      e.log.timestamp = 1700000000 + i;
      e.log.tipo_msg = static_cast<vki16>(i % 391);
      std::memset(e.log.u.eve.msg, '&', sizeof e.log.u.eve.msg - 1);
      std::memset(e.log.u.eve.msg2, '\xe9', sizeof e.log.u.eve.msg2 - 1);
    }
    return r;
  }();
  return v;
}

size_t pack_once(int n) {
  auto ctx = std::make_unique<fwlogquery_ctx>();
  std::memset(ctx.get(), 0, sizeof *ctx);
  ctx->type = FWLOGQUERY_EVE;
  ctx->how_many = n;
  char* text = nullptr;
  int len = 0;
  if (empacota_fwlogquery_res(&text, &len, ctx.get(), FWLOGQUERY_N_MSGS, FWLOGQUERY_N_MODULES, records().data()) != 0)
    std::abort();
  std::free(text);
  return static_cast<size_t>(len);
}

void pack_ours(benchmark::State& st) {
  pack_once(kLarge);
  for (auto _ : st) benchmark::DoNotOptimize(pack_once(kLarge));
}
void pack_ref(benchmark::State& st) {
  pack_once(kSmall);
  for (auto _ : st) {
    benchmark::DoNotOptimize(pack_once(kSmall));
    benchmark::DoNotOptimize(pack_once(kSmall));
  }
}
void pack_scaling(benchmark::State& st) { measure_growth(st, pack_once, kSmall, kLarge); }

}  // namespace

BENCHMARK(pack_ours)->Name("logquery_result_pack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_ref)->Name("logquery_result_pack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_scaling)->Name("logquery_result_pack/scaling")->Unit(benchmark::kMillisecond)->MinTime(3);
