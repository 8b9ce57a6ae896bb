#pragma once

// The rounds of the XML benchmarks: pugixml alone parsing a document (and printing it, indented
// as the framework's printing is), the framework's roads through a tree of class T, the
// registration of a round with page faults beside its time, and the peak heap of one round
// measured in a child process of its own. Each round returns the printed size (or a size the
// caller checks), 0 when the document does not parse.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/mstream.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <string>

#include "ratio.h"

struct CountingWriter : pugi::xml_writer {
  void write(const void*, size_t size) override { bytes += size; }
  size_t bytes = 0;
};

// The printed size, or 0 when the document does not parse.
inline size_t pugixml_round(const std::string& doc) {
  pugi::xml_document parsed;
  if (!parsed.load_buffer(doc.data(), doc.size())) return 0;
  CountingWriter writer;
  parsed.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  return writer.bytes;
}

// Parse only, of a file (pugixml reads it whole into a buffer of its own, then parses in place):
// the count of the root's children plus one, or 0 when the file does not parse.
inline size_t pugixml_file_round(const char* path) {
  pugi::xml_document parsed;
  if (!parsed.load_file(path)) return 0;
  size_t children = 1;
  for (pugi::xml_node child = parsed.document_element().first_child(); child;
       child = child.next_sibling())
    ++children;
  return children;
}

// Byte stream in, byte stream out.
template <class T>
size_t framework_stream_round(const std::string& doc) {
  T config;
  wxMemoryInputStream in(doc.data(), doc.size());
  if (!config.FromXML(in, nullptr)) return 0;
  wxCountingOutputStream out;
  config.ToXML(out, 0, false);
  return static_cast<size_t>(out.GetLength());
}

// UTF-8 bytes in and out, as set_config uses it.
template <class T>
size_t framework_bytes_round(const std::string& doc) {
  T config;
  if (!config.FromXML(doc.data(), doc.size(), nullptr)) return 0;
  return config.toUTF8(false, doc.size() + doc.size() / 8).size();
}

// Wide text in and out; the returned size counts characters.
template <class T>
size_t framework_string_round(const wxString& text) {
  T config;
  if (!config.FromXML(text, nullptr)) return 0;
  return config.toString(false).length();
}

// The framework's printing of `doc` through a tree of class T ("" when it does not parse).
template <class T>
std::string framework_printing(const std::string& doc) {
  T config;
  wxMemoryInputStream in(doc.data(), doc.size());
  wxMemoryOutputStream out;
  if (!config.FromXML(in, nullptr) || !config.ToXML(out, 0, false)) return std::string();
  std::string printed(static_cast<size_t>(out.GetLength()), '\0');
  out.CopyTo(printed.data(), printed.size());
  return printed;
}

// Whether a tree of class T prints `doc` back as it is.
template <class T>
bool prints_back(const std::string& doc) {
  if (framework_printing<T>(doc) == doc) return true;
  std::fprintf(stderr, "the framework's printing differs from the document\n");
  return false;
}

// Registers `round` as benchmark `name`: repetitions interleaved with the others (bench_ratio's
// main), milliseconds, the minor page faults a round as the counter "faults", the free heap
// released after each round (bench_ratio::release_free_heap), and `bytes` a round as its rate. A
// round whose result is not `expected` stops the benchmark with an error.
inline void register_round(const char* name, std::function<size_t()> round, size_t expected,
                           size_t bytes, int repetitions = 7) {
  benchmark::RegisterBenchmark(
      name,
      [round, expected, bytes](benchmark::State& state) {
        bench_ratio::Faults faults(state);
        for (auto _ : state) {
          const size_t got = round();
          if (got != expected) {
            state.SkipWithError(
                ("round gave " + std::to_string(got) + ", expected " + std::to_string(expected))
                    .c_str());
            break;
          }
          bench_ratio::release_free_heap(state);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
      })
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

// ---- Peak heap, in a child process of its own ----

inline long resident_peak_kb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(status);
  return kb;
}

inline long resident_kb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(status);
  return kb;
}

// The peak of resident memory that one call of `round` adds, in bytes, measured in a forked
// child: its free heap returned to the system first (malloc_trim), its resident high-water mark
// reset (/proc/self/clear_refs), then `round` runs once and the rise of the mark is the peak.
// Everything counts (operator new, malloc, pugixml's pages, stream buffers, the allocator's own
// overhead), to the page. Negative when it could not be measured.
template <typename F>
double peak_in_child(F round) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(channel[0]);
    double peak = -1;
    malloc_trim(0);
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr && std::fputs("5", clear) >= 0 && std::fclose(clear) == 0) {
      const long before = resident_kb();
      if (round()) peak = 1024.0 * static_cast<double>(resident_peak_kb() - before);
    }
    (void)!write(channel[1], &peak, sizeof peak);
    _exit(0);
  }
  close(channel[1]);
  double peak = -1;
  if (read(channel[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return peak;
}

// Reports the peak of `round` against `size` (the document's) with the target `target`, or an
// error when it could not be measured.
template <typename F>
void report_peak(const char* subject, F round, size_t size, double target) {
  const double peak = peak_in_child(round);
  if (peak < 0) {
    bench_ratio::report_error(subject, "document_size", target, true, "peak not measured");
    return;
  }
  std::printf("peak heap %s: %.1f MB for a document of %.1f MB\n", subject, peak / 1e6,
              static_cast<double>(size) / 1e6);
  bench_ratio::report(subject, "document_size", peak / static_cast<double>(size), target, true);
}

// The same, for comparison only (no target): printed, not a RESULT line.
template <typename F>
void print_peak(const char* subject, F round, size_t size) {
  const double peak = peak_in_child(round);
  std::printf("peak heap %s: %.1f MB, %.2f times the document (for comparison)\n", subject,
              peak / 1e6, peak / static_cast<double>(size));
}
