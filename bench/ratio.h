#pragma once

// Runs the registered benchmarks with repetitions and prints, after Google Benchmark's own table,
// the median of each benchmark against its anchor measured in the same run:
//   ratio NAME / ANCHOR = X (target <= T)
// Use: QVSP_BENCH_MAIN({{"BM_plugin", "BM_raw", 1.10, true}}); `lower_is_better` false compares
// rates (items per second) instead of times.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

struct Pair {
  std::string name, anchor;
  double target;
  bool time_ratio;  // true: time / anchor time <= target; false: rate / anchor rate >= target
};

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      // In seconds, whatever unit the benchmark reports in.
      time[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rate[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> time, rate;
};

inline int main(int argc, char** argv, const std::vector<Pair>& pairs) {
  // Repetitions of a benchmark and of its anchor take turns in random order, so that a change of
  // the machine's load during the run falls on both.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  int status = 0;
  for (const Pair& p : pairs) {
    const auto& values = p.time_ratio ? collector.time : collector.rate;
    if (!values.count(p.name) || !values.count(p.anchor)) continue;
    const double ratio = values.at(p.name) / values.at(p.anchor);
    const bool met = p.time_ratio ? ratio <= p.target : ratio >= p.target;
    std::printf("ratio %s / %s = %.3f (target %s %.2f) %s\n", p.name.c_str(), p.anchor.c_str(),
                ratio, p.time_ratio ? "<=" : ">=", p.target, met ? "met" : "NOT MET");
    if (p.time_ratio) {
      std::printf("  median %s %.2f us, %s %.2f us\n", p.name.c_str(), values.at(p.name) * 1e6,
                  p.anchor.c_str(), values.at(p.anchor) * 1e6);
    }
  }
  benchmark::Shutdown();
  return status;
}

}  // namespace bench_ratio

#define QVSP_BENCH_MAIN(...) \
  int main(int argc, char** argv) { return bench_ratio::main(argc, argv, __VA_ARGS__); }
