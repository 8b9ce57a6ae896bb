#pragma once

// Runs the registered benchmarks with repetitions and prints, after Google Benchmark's own table,
// the median of each benchmark against its anchor measured in the same run, then one line per
// pair in a machine-readable form that scripts/bench collects into its table:
//
//   RESULT <benchmark> <subject> <anchor> <ratio> <target> <status>
//
// Fields are separated by single spaces and hold no spaces themselves: <benchmark> is the
// program's name (with "/<label>" when the pair has a label), <ratio> has three decimals or is
// "-" when it could not be computed, <target> is "<=X" (times: subject / anchor at most X) or
// ">=X" (rates, or any ratio where more is better), and <status> is one of
//   met      the target holds
//   NOT_MET  the target does not hold
//   ERROR    a side failed (SkipWithError) or left no median although it was meant to run
//   NOT_RUN  both sides were left out by --benchmark_filter (not a failure)
//   info     the pair has no target (target 0): shown for comparison, never a failure
// The program returns 1 when any pair is NOT_MET or ERROR, or any benchmark run failed.
//
// Use: QVSP_BENCH_MAIN({{"BM_plugin", "BM_raw", 1.10, true}}); `time_ratio` false compares rates
// (items per second) instead of times. Ratios computed by the program itself (peak heap against
// the document's size) go through bench_ratio::report(), which prints the same line and counts
// towards the same status.
//
// Method, the same for every program that includes this header:
// - glibc's mmap and trim thresholds are pinned at start-up (before main), so that the heap
//   state left by one side does not move them for the other (glibc raises them dynamically when
//   a large mapped block is freed). The values are glibc's defaults unless the environment sets
//   QVSP_BENCH_MMAP_THRESHOLD or QVSP_BENCH_TRIM_THRESHOLD (bytes); QVSP_BENCH_ARENA_MAX sets
//   M_ARENA_MAX when given. main() prints what was pinned.
// - bench_ratio::Faults, declared before a benchmark's loop, adds the minor page faults per
//   round (getrusage, the whole process) as the counter "faults"; the ratio lines show the median
//   faults of both sides beside their times.
// - bench_ratio::release_free_heap(state), called after each round of a benchmark with rounds of
//   milliseconds, returns the heap's free memory to the system outside the timed part
//   (malloc_trim), so that every round of either side starts from the same heap: without it, a
//   round is served from the free but resident memory that the round before (of either side)
//   left behind, and pays no page faults at all, whatever the thresholds (a request above the
//   mmap threshold is still served from a free chunk large enough). QVSP_BENCH_KEEP_HEAP=1
//   leaves the heap alone, for comparison.
// - Repetitions of all benchmarks take turns in random order (random interleaving).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

// Targets that more than one program measures, in one place.
namespace targets {
// Lua set_config end to end against pugixml's parse and print of the same 5 MB machine
// configuration (vm_config_bench, config_push_bench).
constexpr double kSetConfig = 2.0;
}  // namespace targets

struct Pair {
  std::string name, anchor;
  double target;    // 0: no target, shown for comparison
  bool time_ratio;  // true: time / anchor time <= target; false: rate / anchor rate >= target
  std::string label = "";  // shown after the program's name in the RESULT line
};

// ---- The allocator, pinned for both sides ----

struct AllocatorPin {
  long mmap_threshold = 128 * 1024;  // glibc's defaults
  long trim_threshold = 128 * 1024;
  long arena_max = 0;  // 0: not set
  bool ok = true;
};

inline long env_long(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 0);
}

// Idempotent; run once before main by `allocator_pinned` below.
inline const AllocatorPin& pin_allocator() {
  static const AllocatorPin pin = [] {
    AllocatorPin p;
    p.mmap_threshold = env_long("QVSP_BENCH_MMAP_THRESHOLD", p.mmap_threshold);
    p.trim_threshold = env_long("QVSP_BENCH_TRIM_THRESHOLD", p.trim_threshold);
    p.arena_max = env_long("QVSP_BENCH_ARENA_MAX", 0);
    // Setting a threshold explicitly also turns off glibc's dynamic adjustment of both.
    p.ok = mallopt(M_MMAP_THRESHOLD, static_cast<int>(p.mmap_threshold)) == 1 &&
           mallopt(M_TRIM_THRESHOLD, static_cast<int>(p.trim_threshold)) == 1 &&
           (p.arena_max == 0 || mallopt(M_ARENA_MAX, static_cast<int>(p.arena_max)) == 1);
    return p;
  }();
  return pin;
}

inline const bool allocator_pinned = (pin_allocator(), true);

// ---- Page faults ----

inline long minor_faults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Declared before a benchmark's loop: sets the counter "faults" to the minor page faults per
// round of the loop when it goes out of scope.
class Faults {
 public:
  explicit Faults(benchmark::State& state) : state_(state), start_(minor_faults()) {}
  ~Faults() {
    state_.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

 private:
  benchmark::State& state_;
  long start_;
};

inline void release_free_heap(benchmark::State& state) {
  static const bool keep = env_long("QVSP_BENCH_KEEP_HEAP", 0) != 0;
  if (keep) return;
  state.PauseTiming();
  malloc_trim(0);
  state.ResumeTiming();
}

// ---- Status and RESULT lines ----

inline int& failing() {
  static int status = 0;
  return status;
}

inline std::string& program() {
  static std::string name = "bench";
  return name;
}

inline void set_program(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  program() = slash ? slash + 1 : argv0;
}

inline std::string word(std::string text) {
  for (char& c : text)
    if (c == ' ' || c == '\t' || c == '\n') c = '_';
  return text.empty() ? "-" : text;
}

inline void result_line(const std::string& label, const std::string& subject,
                        const std::string& anchor, const char* ratio, double target,
                        bool lower_is_better, const char* status) {
  const std::string bench = label.empty() ? program() : program() + "/" + label;
  char goal[32] = "-";
  if (target > 0) std::snprintf(goal, sizeof goal, "%s%.2f", lower_is_better ? "<=" : ">=", target);
  std::printf("RESULT %s %s %s %s %s %s\n", word(bench).c_str(), word(subject).c_str(),
              word(anchor).c_str(), ratio, goal, status);
  std::fflush(stdout);
  if (std::strcmp(status, "NOT_MET") == 0 || std::strcmp(status, "ERROR") == 0) failing() = 1;
}

// A ratio computed by the program itself. Returns whether the target holds (a target of 0: no
// target, the line says "info").
inline bool report(const std::string& subject, const std::string& anchor, double ratio,
                   double target, bool lower_is_better, const std::string& label = "") {
  const bool met = lower_is_better ? ratio <= target : ratio >= target;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ratio);
  result_line(label, subject, anchor, text, target, lower_is_better,
              target <= 0 ? "info"
              : met       ? "met"
                          : "NOT_MET");
  return met;
}

// A pair or measurement that could not be made: an ERROR line with the reason on stderr.
inline void report_error(const std::string& subject, const std::string& anchor, double target,
                         bool lower_is_better, const std::string& why,
                         const std::string& label = "") {
  std::fprintf(stderr, "%s: %s / %s: %s\n", program().c_str(), subject.c_str(), anchor.c_str(),
               why.c_str());
  result_line(label, subject, anchor, "-", target, lower_is_better, "ERROR");
}

// A set-up that failed: says why, prints an ERROR line and ends the program with status 2.
[[noreturn]] inline void setup_failed(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s: set-up failed: ", program().c_str());
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  result_line("", "set-up", "-", "-", 0.0, true, "ERROR");
  std::exit(2);
}

// Benchmarks that use the plug-in's fixed paths under /var/opt (its sockets, the global
// configuration file) call this first: outside tests/hermetic's private /var/opt they would
// replace a real agent's files.
inline void require_hermetic() {
  const char* hermetic = std::getenv("QVSP_HERMETIC");
  if (hermetic == nullptr || std::strcmp(hermetic, "1") != 0)
    setup_failed("run under tests/hermetic (it gives a private /var/opt)");
}

class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal (a reporter of one's own does not follow --benchmark_color).
  Collector() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        errors[name] = run.error_message;
        continue;
      }
      seen[name] = true;
      if (run.aggregate_name != "median") continue;
      // In seconds, whatever unit the benchmark reports in.
      time[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rate[name] = it->second;
      it = run.counters.find("faults");
      if (it != run.counters.end()) faults[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> time, rate, faults;
  std::map<std::string, std::string> errors;
  std::map<std::string, bool> seen;
};

inline bool filtered(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) return true;
  return false;
}

// Prints the pinned allocator settings; call at the start of a main of one's own (bench_ratio's
// main calls it too, once).
inline void print_method() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  const AllocatorPin& pin = pin_allocator();
  std::printf("allocator pinned: M_MMAP_THRESHOLD %ld, M_TRIM_THRESHOLD %ld%s%s%s\n",
              pin.mmap_threshold, pin.trim_threshold, pin.arena_max ? ", M_ARENA_MAX " : "",
              pin.arena_max ? std::to_string(pin.arena_max).c_str() : "",
              env_long("QVSP_BENCH_KEEP_HEAP", 0) ? "; free heap kept between rounds" : "");
  if (!pin.ok) setup_failed("mallopt refused the allocator settings");
}

inline int main(int argc, char** argv, const std::vector<Pair>& pairs) {
  set_program(argv[0]);
  print_method();
  // Repetitions of a benchmark and of its anchor take turns in random order, so that a change of
  // the machine's load during the run falls on both.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  const bool some_left_out = filtered(argc, argv);
  benchmark::Initialize(&count, args.data());
  for (int i = 1; i < count; ++i)
    std::fprintf(stderr, "%s: argument %s ignored\n", program().c_str(), args[i]);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (const Pair& p : pairs) {
    const auto& values = p.time_ratio ? collector.time : collector.rate;
    std::string why;
    for (const std::string* side : {&p.name, &p.anchor}) {
      auto error = collector.errors.find(*side);
      if (error != collector.errors.end()) {
        why += *side + " failed: " + error->second + "; ";
      } else if (!values.count(*side) && (collector.seen.count(*side) || !some_left_out)) {
        why += *side + " left no median" + (p.time_ratio ? "" : " rate") + "; ";
      }
    }
    if (!why.empty()) {
      report_error(p.name, p.anchor, p.target, p.time_ratio, why, p.label);
      continue;
    }
    if (!values.count(p.name) || !values.count(p.anchor)) {
      result_line(p.label, p.name, p.anchor, "-", p.target, p.time_ratio, "NOT_RUN");
      continue;
    }
    const double ratio = values.at(p.name) / values.at(p.anchor);
    const bool met = p.time_ratio ? ratio <= p.target : ratio >= p.target;
    if (p.target > 0) {
      std::printf("ratio %s / %s = %.3f (target %s %.2f) %s\n", p.name.c_str(), p.anchor.c_str(),
                  ratio, p.time_ratio ? "<=" : ">=", p.target, met ? "met" : "NOT MET");
    } else {
      std::printf("ratio %s / %s = %.3f (for comparison)\n", p.name.c_str(), p.anchor.c_str(),
                  ratio);
    }
    auto faults_of = [&](const std::string& name) {
      auto it = collector.faults.find(name);
      if (it == collector.faults.end()) return std::string("-");
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", it->second);
      return std::string(text);
    };
    if (p.time_ratio) {
      std::printf("  median %s %.2f us (%s faults a round), %s %.2f us (%s faults)\n",
                  p.name.c_str(), collector.time.at(p.name) * 1e6, faults_of(p.name).c_str(),
                  p.anchor.c_str(), collector.time.at(p.anchor) * 1e6, faults_of(p.anchor).c_str());
    } else {
      std::printf("  median %s %.0f/s (%s faults a round), %s %.0f/s (%s faults)\n", p.name.c_str(),
                  values.at(p.name), faults_of(p.name).c_str(), p.anchor.c_str(),
                  values.at(p.anchor), faults_of(p.anchor).c_str());
    }
    report(p.name, p.anchor, ratio, p.target, p.time_ratio, p.label);
  }
  // A failed run outside the pairs counts as well.
  for (const auto& [name, message] : collector.errors) {
    bool in_pair = false;
    for (const Pair& p : pairs) in_pair = in_pair || p.name == name || p.anchor == name;
    if (!in_pair) report_error(name, "-", 0.0, true, "failed: " + message);
  }
  benchmark::Shutdown();
  return failing();
}

}  // namespace bench_ratio

#define QVSP_BENCH_MAIN(...) \
  int main(int argc, char** argv) { return bench_ratio::main(argc, argv, __VA_ARGS__); }
