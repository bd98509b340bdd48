// The user-code table at the size a busy appliance reaches: fwpersonad's
// saver packs the whole table after every new code, and a reload or a
// cluster member's start unpacks it.  Both must grow linearly.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// "ours" packs or unpacks 50,000 codes, "ref" does it twice on 25,000, the
// linear expectation.  1.0 is linear, a quadratic step gives 0.5; the goal is
// t50k <= 2.3 x t25k, a ratio of at least 2 / 2.3 = 0.87.
//
// "user_codes_file_save" and "user_codes_file_load" write and read the real
// user_codes.tab (gzip container, streamed document) of 10,000 and 100,000
// codes, each in a child process of its own so that its peak resident memory
// (VmHWM, reset before the step) is the step's alone.  Counters: best time
// and peak memory above the process's resident size before the step, at
// each size, and the 100k figure over ten times the 10k one (1.0: linear;
// below 1, what does not grow with the table weighs at 10k).  Memory beyond
// the table itself (176 bytes a code, counted in the load's peak since the
// load builds it) is reported too: streamed, it stays about the same at both
// sizes.  "tree_*" is the same step at 100k through the whole document in
// memory (empacota_user_codes and save_gz_file, load_gz_file and
// desempacota_user_codes), measured in the same run for reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "records/system/user_code.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "support/growth.h"

namespace {

constexpr int kLarge = 50000;
constexpr int kSmall = kLarge / 2;

const bool kHeapKept = keep_freed_heap(64 << 20);

std::vector<clfwverify_user_code> codes(int n) {
  std::vector<clfwverify_user_code> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    clfwverify_user_code& c = v[static_cast<size_t>(i)];
    std::snprintf(c.username, sizeof c.username, "user.%07d@example.org", i);
    std::snprintf(c.authenticator, sizeof c.authenticator, "ldap-%d", i % 5);
    std::snprintf(c.group, sizeof c.group, "department %d", i % 40);
    c.first_logon = 1700000000 + i;
    c.code = static_cast<vku32>(i + 1);
  }
  return v;
}

const std::vector<clfwverify_user_code>& table(int n) {
  static const std::vector<clfwverify_user_code> small = codes(kSmall), large = codes(kLarge);
  return n == kSmall ? small : large;
}

std::string pack_once(int n) {
  char* text = nullptr;
  int len = 0;
  if (empacota_user_codes(&text, &len, table(n).data(), n) != 0) std::abort();
  std::string s(text, static_cast<size_t>(len));
  std::free(text);
  return s;
}

const std::string& doc(int n) {
  static const std::string small = pack_once(kSmall), large = pack_once(kLarge);
  return n == kSmall ? small : large;
}

void unpack_once(int n) {
  clfwverify_user_code* recs = nullptr;
  int count = 0;
  const std::string& d = doc(n);
  if (desempacota_user_codes(d.c_str(), static_cast<int>(d.size()), &recs, &count) != 0 || count != n) std::abort();
  benchmark::DoNotOptimize(recs);
  std::free(recs);
}

// Each case runs once untimed first, so that neither size is charged for
// growing the heap on the other's behalf.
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
void unpack_ours(benchmark::State& st) {
  unpack_once(kLarge);
  for (auto _ : st) unpack_once(kLarge);
}
void unpack_ref(benchmark::State& st) {
  unpack_once(kSmall);
  for (auto _ : st) {
    unpack_once(kSmall);
    unpack_once(kSmall);
  }
}

// Both sizes alternately, best time of each: the per-item cost at 50,000
// over that at 25,000 (1.0: linear), steady even on a busy machine.
void pack_scaling(benchmark::State& st) {
  measure_growth(
      st, [](int n) { return pack_once(n).size(); }, kSmall, kLarge);
}
void unpack_scaling(benchmark::State& st) {
  measure_growth(
      st,
      [](int n) {
        unpack_once(n);
        return n;
      },
      kSmall, kLarge);
}

}  // namespace

// ---- The file, streamed: time and peak memory at 10k and 100k codes.

constexpr int kFileSmall = 10000;
constexpr int kFileLarge = 100000;

long status_kb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Resets the peak resident size to the current one.
void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || write(fd, "5", 1) != 1) std::abort();
  close(fd);
}

struct Cost {
  double ms;
  double peak_kb;
};

// A sandbox root of the benchmark's own, holding user_codes.tab.
const std::string& bench_root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/vk_user_code_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    std::filesystem::create_directories(std::string(tmpl) + "/vekmar/config/firewall");
    setenv("VEKMAR_ROOT", tmpl, 1);
    return std::string(tmpl);
  }();
  return root;
}

// The ways of writing and reading the file: streamed, as the store does,
// and through the whole document in memory, the reference measured in the
// same run.
enum class Step { StreamSave, StreamLoad, TreeSave, TreeLoad };

bool is_load(Step s) { return s == Step::StreamLoad || s == Step::TreeLoad; }

bool tree_save(const std::vector<clfwverify_user_code>& recs) {
  char* text = nullptr;
  int len = 0;
  if (empacota_user_codes(&text, &len, recs.data(), static_cast<int>(recs.size())) != 0) return false;
  const std::string path = vk_root_path(CLFWVERIFY_CODES_FILE);
  const bool ok = save_gz_file(path.c_str(), vk_root_path(CLFWVERIFY_CODES_TEMP).c_str(), 0640, text, len) == 0;
  std::free(text);
  return ok;
}

size_t tree_load() {
  char* text = nullptr;
  int len = 0;
  if (load_gz_file(vk_root_path(CLFWVERIFY_CODES_FILE).c_str(), &text, &len) != 0) return 0;
  clfwverify_user_code* recs = nullptr;
  int n = 0;
  const int rc = desempacota_user_codes(text, len, &recs, &n);
  std::free(text);
  std::vector<clfwverify_user_code> table(recs, recs + n);  // the daemon's table
  std::free(recs);
  return rc == 0 ? table.size() : 0;
}

// Runs `step` on `n` codes in a child: the codes are made (and, for a load,
// saved) first, then the peak is reset and the step timed.
Cost in_child(Step step, int n) {
  bench_root();
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The daemon's allocator as it runs: large blocks mapped and given back
    // when freed, not the kept heap of the speed cases above.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    Cost c{};
    {
      std::vector<clfwverify_user_code> recs = codes(n);
      if (is_load(step) && clfwverify_save_codes(recs.data(), n) != 0) _exit(1);
      if (is_load(step)) std::vector<clfwverify_user_code>().swap(recs);
      reset_peak();
      const long before = status_kb("VmRSS:");
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = false;
      if (step == Step::StreamSave) ok = clfwverify_save_codes(recs.data(), n) == 0;
      if (step == Step::TreeSave) ok = tree_save(recs);
      if (step == Step::TreeLoad) ok = tree_load() == static_cast<size_t>(n);
      std::vector<clfwverify_user_code> back;
      if (step == Step::StreamLoad) ok = clfwverify_read_codes(&back) == 0 && back.size() == static_cast<size_t>(n);
      if (!ok) _exit(1);
      c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      c.peak_kb = static_cast<double>(status_kb("VmHWM:") - before);
    }
    _exit(write(fds[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 1);
  }
  close(fds[1]);
  Cost c{};
  const bool got = read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return c;
}

Cost best(const Cost& a, const Cost& b) { return {std::min(a.ms, b.ms), std::min(a.peak_kb, b.peak_kb)}; }

void file_growth(benchmark::State& st, Step stream, Step tree) {
  Cost small{1e9, 1e18}, large{1e9, 1e18}, ref{1e9, 1e18};
  for (auto _ : st) {
    small = best(small, in_child(stream, kFileSmall));
    large = best(large, in_child(stream, kFileLarge));
    ref = best(ref, in_child(tree, kFileLarge));
  }
  const double table_kb_small = kFileSmall * sizeof(clfwverify_user_code) / 1024.0;
  const double table_kb_large = kFileLarge * sizeof(clfwverify_user_code) / 1024.0;
  st.counters["ms_10k"] = small.ms;
  st.counters["ms_100k"] = large.ms;
  st.counters["time_100k_over_10x_10k"] = large.ms / (10 * small.ms);
  st.counters["peak_kb_10k"] = small.peak_kb;
  st.counters["peak_kb_100k"] = large.peak_kb;
  st.counters["peak_100k_over_10x_10k"] = large.peak_kb / (10 * small.peak_kb);
  st.counters["tree_ms_100k"] = ref.ms;
  st.counters["tree_peak_kb_100k"] = ref.peak_kb;
  if (is_load(stream)) {
    st.counters["beyond_table_kb_10k"] = small.peak_kb - table_kb_small;
    st.counters["beyond_table_kb_100k"] = large.peak_kb - table_kb_large;
  }
}

void file_save(benchmark::State& st) { file_growth(st, Step::StreamSave, Step::TreeSave); }
void file_load(benchmark::State& st) { file_growth(st, Step::StreamLoad, Step::TreeLoad); }

BENCHMARK(pack_ours)->Name("user_codes_pack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_ref)->Name("user_codes_pack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(pack_scaling)->Name("user_codes_pack/scaling")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(unpack_ours)->Name("user_codes_unpack/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_ref)->Name("user_codes_unpack/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(unpack_scaling)->Name("user_codes_unpack/scaling")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(file_save)->Name("user_codes_file_save/growth")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(file_load)->Name("user_codes_file_load/growth")->Unit(benchmark::kMillisecond)->Iterations(3);
