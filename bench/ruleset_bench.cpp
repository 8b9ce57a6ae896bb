// DecryptRuleset on a 64 MiB ruleset (AES-256-CBC over zlib) against zlib's inflate alone on
// the same compressed payload, the limit since inflate dominates, and against the shell
// pipeline `openssl enc -d | zlib-flate -uncompress`. Prints the throughput ratios and the
// peak Lua memory of a call relative to the content's size.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "lua.hpp"
#include "ruleset.h"

namespace {

constexpr size_t kContentSize = 64u << 20;
const std::string kKey(32, 'K');
const std::string kIv(16, 'V');

struct Fixture {
  std::string content, compressed, path, dir;

  Fixture() {
    // Rule-like text: repeated structure with varying names and hashes, which compresses about
    // as well as real rulesets do.
    content.reserve(kContentSize);
    uint64_t x = 88172645463325252ull;
    char line[160];
    for (unsigned i = 0; content.size() < kContentSize; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const int n =
          std::snprintf(line, sizeof line,
                        "rule r%u { file \"/opt/app%u/lib%llx.so\"; sha256 %016llx%08llx; "
                        "action %s; }\n",
                        i, static_cast<unsigned>(x % 97), static_cast<unsigned long long>(x % 4099),
                        static_cast<unsigned long long>(x),
                        static_cast<unsigned long long>(x >> 35), x % 3 ? "block" : "allow");
      content.append(line, static_cast<size_t>(n));
    }
    content.resize(kContentSize);

    uLongf size = compressBound(content.size());
    compressed.resize(size);
    compress2(reinterpret_cast<Bytef*>(&compressed[0]), &size,
              reinterpret_cast<const Bytef*>(content.data()), content.size(), 6);
    compressed.resize(size);

    std::string encrypted(compressed.size() + 32, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.data()),
                       reinterpret_cast<const unsigned char*>(kIv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&encrypted[0]), &n,
                      reinterpret_cast<const unsigned char*>(compressed.data()),
                      static_cast<int>(compressed.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&encrypted[n]), &m);
    EVP_CIPHER_CTX_free(ctx);
    encrypted.resize(static_cast<size_t>(n + m));

    char pattern[] = "/tmp/ruleset_bench.XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/ruleset.bin";
    std::ofstream(path, std::ios::binary) << encrypted;
  }
  ~Fixture() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A Lua allocator that keeps the current and the peak number of bytes.
struct Tracked {
  size_t now = 0, peak = 0;
};

void* tracked_alloc(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* t = static_cast<Tracked*>(ud);
  if (ptr == nullptr) old_size = 0;
  if (new_size == 0) {
    free(ptr);
    t->now -= old_size;
    return nullptr;
  }
  void* p = realloc(ptr, new_size);
  if (p) {
    t->now = t->now - old_size + new_size;
    t->peak = std::max(t->peak, t->now);
  }
  return p;
}

void BM_DecryptRuleset(benchmark::State& state) {
  Fixture& f = fixture();
  Tracked memory;
  lua_State* L = lua_newstate(tracked_alloc, &memory);
  lua_newtable(L);
  register_ruleset_entries(L);
  lua_getfield(L, -1, "DecryptRuleset");
  lua_replace(L, 1);
  size_t peak_during_call = 0;
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    lua_pushstring(L, f.path.c_str());
    lua_createtable(L, 0, 4);
    lua_pushstring(L, "aes-256-cbc");
    lua_setfield(L, -2, "encalg");
    lua_pushlstring(L, kKey.data(), kKey.size());
    lua_setfield(L, -2, "key");
    lua_pushlstring(L, kIv.data(), kIv.size());
    lua_setfield(L, -2, "iv");
    lua_pushstring(L, "zlib");
    lua_setfield(L, -2, "comp");
    lua_gc(L, LUA_GCCOLLECT, 0);
    const size_t base = memory.now;
    memory.peak = base;
    if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_rawlen(L, -1) != kContentSize) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    peak_during_call = std::max(peak_during_call, memory.peak - base);
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
  state.counters["peak_mem/content"] =
      static_cast<double>(peak_during_call) / static_cast<double>(kContentSize);
}

// The anchor: inflate in one call into an output buffer that is reused, so already mapped.
void BM_InflateAlone(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out(kContentSize, '\0');
  for (auto _ : state) {
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                   reinterpret_cast<const Bytef*>(f.compressed.data()),
                   f.compressed.size()) != Z_OK ||
        size != kContentSize) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// The same into fresh memory each time, as any reader that hands the content out must: the
// difference to the anchor is the cost of mapping one content-sized buffer.
void BM_InflateIntoFreshMemory(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::unique_ptr<Bytef[]> out(new Bytef[kContentSize]);
    uLongf size = kContentSize;
    if (uncompress(out.get(), &size, reinterpret_cast<const Bytef*>(f.compressed.data()),
                   f.compressed.size()) != Z_OK ||
        size != kContentSize) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// What mapping and writing one fresh content-sized block costs; a call of DecryptRuleset pays it
// twice (the Lua string buffer and the result string).
void BM_FreshBlock(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<char[]> block(new char[kContentSize]);
    std::memset(block.get(), 1, kContentSize);
    benchmark::DoNotOptimize(block.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

void BM_ShellPipeline(benchmark::State& state) {
  Fixture& f = fixture();
  if (system("command -v openssl >/dev/null && command -v zlib-flate >/dev/null") != 0) {
    state.SkipWithError("openssl or zlib-flate (package qpdf) not installed");
    return;
  }
  const std::string command = "openssl enc -d -aes-256-cbc -K " + hex(kKey) + " -iv " + hex(kIv) +
                              " -in " + f.path + " | zlib-flate -uncompress";
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    static char buffer[1 << 16];
    size_t total = 0, n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
    if (!pipe || pclose(pipe) != 0 || total != kContentSize) {
      state.SkipWithError("pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

BENCHMARK(BM_InflateAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InflateIntoFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FreshBlock)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DecryptRuleset)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ShellPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the throughput of each benchmark for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rate = [&](const std::string& name) {
    auto it = reporter.rate.find(name + "/min_time:2.000/real_time");
    return it == reporter.rate.end() ? 0.0 : it->second;
  };
  const double ours = rate("BM_DecryptRuleset");
  std::printf("content %zu bytes, compressed %zu bytes\n", fixture().content.size(),
              fixture().compressed.size());
  const struct {
    const char* anchor;
    const char* label;
    const char* target;
  } ratios[] = {
      {"BM_InflateAlone", "inflate alone", " (target >= 0.85)"},
      {"BM_InflateIntoFreshMemory", "inflate into fresh memory", ""},
      {"BM_ShellPipeline", "openssl enc -d | zlib-flate -uncompress", " (target >= 1.0)"},
  };
  for (const auto& r : ratios)
    if (ours > 0 && rate(r.anchor) > 0)
      std::printf("DecryptRuleset / %s: %.3f%s\n", r.label, ours / rate(r.anchor), r.target);
  benchmark::Shutdown();
  return 0;
}
