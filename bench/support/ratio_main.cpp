// Benchmark main: runs everything, then prints speed ratios of each pair of
// benchmarks named "<case>/ours" and "<case>/ref" (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Prints the usual console table while noting each timed run's real time by name, then pairs the
// names once all runs are over. Aggregate and failed runs are left out, and a repeated name keeps
// its last time. Times are in each benchmark's own unit, so both halves of a pair must use the
// same one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nspeed ratios (reference time / our time, same run):\n");
    for (const auto& [name, t] : times_) {
      auto pos = name.find("/ours");
      if (pos == std::string::npos) continue;
      // "verify_crl/ours/20000" has pos 10, so it looks up "verify_crl/ref/20000" and prints as
      // "verify_crl/20000".
      std::string ref = name.substr(0, pos) + "/ref" + name.substr(pos + 5);
      auto it = times_.find(ref);
      if (it != times_.end() && t > 0) std::printf("  %-50s %6.2f\n", (name.substr(0, pos) + name.substr(pos + 5)).c_str(), it->second / t);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
