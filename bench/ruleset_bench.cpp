// DecryptRuleset on a 64 MiB ruleset (AES-256-CBC over zlib) against zlib's inflate alone on
// the same compressed payload (target: DecryptRuleset at least 1.5 times as fast, a time ratio
// of at most 0.667) and against the shell pipeline `openssl enc -d | zlib-flate -uncompress`
// (target: at most as slow). Every side writes the content into fresh memory of its size, as
// DecryptRuleset must, with the same page handling: blocks from the same allocator (bench/ratio.h
// pins glibc's mmap and trim thresholds at start-up, the same for all sides, and notes the minor
// page faults of each round beside its time), and the blocks that the inflater writes into
// sized and advised for transparent huge pages from 4 MiB on, as DecryptRuleset does its block.
// Repetitions of all sides take turns. For comparison: ISA-L's inflate alone, inflate into a warm
// buffer, writing a fresh block, the pipeline with its output thrown away. Prints the peak Lua
// memory of a call relative to the content's size (target: at most 3).
//
// How the cost grows with the file (--benchmark_filter=_size): DecryptRuleset and inflate alone
// over contents of 64 KiB, 1 MiB, 8 MiB and 64 MiB (prefixes of the content above), the
// argument being the content's size in KiB.

#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lua.hpp"
#include "ratio.h"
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
    write_file();
  }
  // The first `size` bytes of `whole`'s content.
  Fixture(const Fixture& whole, size_t size) : content(whole.content, 0, size) { write_file(); }
  ~Fixture() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

 private:
  // Compresses and encrypts the content into a file of its own.
  void write_file() {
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
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixture of the first `kib` KiB of the content, made on first use.
Fixture& fixture(size_t kib) {
  if (kib << 10 == kContentSize) return fixture();
  static std::map<size_t, std::unique_ptr<Fixture>> made;
  std::unique_ptr<Fixture>& f = made[kib];
  if (!f) f = std::make_unique<Fixture>(fixture(), kib << 10);
  return *f;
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

// DecryptRuleset of f's file, checking the result once; sets the peak Lua memory of a call
// relative to the content's size as the counter `peak_counter`.
void decrypt_ruleset(benchmark::State& state, const Fixture& f, const char* peak_counter) {
  const size_t content_size = f.content.size();
  Tracked memory;
  lua_State* L = lua_newstate(tracked_alloc, &memory);
  lua_newtable(L);
  register_ruleset_entries(L);
  lua_getfield(L, -1, "DecryptRuleset");
  lua_replace(L, 1);
  size_t peak_during_call = 0;
  bool checked = false;
  bench_ratio::Faults faults(state);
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
    if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_rawlen(L, -1) != content_size) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    peak_during_call = std::max(peak_during_call, memory.peak - base);
    if (!checked) {
      state.PauseTiming();
      checked = true;
      const bool same = std::memcmp(lua_tostring(L, -1), f.content.data(), content_size) == 0;
      state.ResumeTiming();
      if (!same) {
        state.SkipWithError("the content read differs from the content written");
        break;
      }
    }
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content_size));
  state.counters[peak_counter] =
      static_cast<double>(peak_during_call) / static_cast<double>(content_size);
}

// The largest peak Lua memory of a call relative to the content's size, of BM_DecryptRuleset.
double peak_memory_ratio = 0;

void BM_DecryptRuleset(benchmark::State& state) {
  decrypt_ruleset(state, fixture(), "peak_mem/content");
  const auto peak = state.counters.find("peak_mem/content");
  if (peak != state.counters.end())
    peak_memory_ratio = std::max(peak_memory_ratio, peak->second.value);
}

// What DecryptRuleset does with its block (ruleset.cpp): blocks from 4 MiB on are asked of the
// allocator in sizes that fill whole huge pages together with glibc's chunk header (so that the
// kernel maps them at a huge page's boundary), and advised for transparent huge pages, the first
// huge page's range (where the allocator's chunk header made a 4 KiB page) collapsed at once.
size_t block_size_for(size_t needed) {
  constexpr size_t kHugePage = 2 << 20, kChunkHeader = 32;
  if (needed < (4u << 20)) return needed;
  return (needed + kChunkHeader + kHugePage - 1) / kHugePage * kHugePage - kChunkHeader;
}

void prefer_huge_pages(void* data, size_t size) {
  if (size < (4u << 20)) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  if (begin % (2 << 20) == 0) madvise(reinterpret_cast<void*>(begin), 2 << 20, 25);  // COLLAPSE
}

// Content-sized memory that nothing has touched yet, as a reader that hands out the content gets
// it: from the allocator, which maps a block of this size afresh for each use (the thresholds
// are pinned), with the size and the advice DecryptRuleset gives its block. Its pages are faulted
// in by whoever writes it first.
class FreshMemory {
 public:
  explicit FreshMemory(size_t size)
      : size_(block_size_for(size)), data_(static_cast<unsigned char*>(std::malloc(size_))) {
    if (data_) prefer_huge_pages(data_, size_);
  }
  ~FreshMemory() { std::free(data_); }
  FreshMemory(const FreshMemory&) = delete;
  FreshMemory& operator=(const FreshMemory&) = delete;
  unsigned char* data() const { return data_; }

 private:
  size_t size_;
  unsigned char* data_;
};

bool inflate_into(const std::string& compressed, unsigned char* out,
                  size_t content_size = kContentSize) {
  uLongf size = content_size;
  return out != nullptr &&
         uncompress(out, &size, reinterpret_cast<const Bytef*>(compressed.data()),
                    compressed.size()) == Z_OK &&
         size == content_size;
}

// The anchor: zlib's inflate in one call into fresh memory of the content's size, as any reader
// that hands the content out must write it.
void BM_InflateAlone(benchmark::State& state) {
  Fixture& f = fixture();
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    FreshMemory out(kContentSize);
    if (!inflate_into(f.compressed, out.data())) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// For comparison only: ISA-L's inflate in one call (stateless, with the zlib frame and its
// check), into fresh memory the same way: how close DecryptRuleset comes to the inflater it uses.
void BM_IsalInflateAlone(benchmark::State& state) {
  Fixture& f = fixture();
  bench_ratio::Faults faults(state);
  static inflate_state isal;
  for (auto _ : state) {
    FreshMemory out(kContentSize);
    isal_inflate_init(&isal);
    isal.crc_flag = ISAL_ZLIB;
    isal.next_in = reinterpret_cast<uint8_t*>(&f.compressed[0]);
    isal.avail_in = static_cast<uint32_t>(f.compressed.size());
    isal.next_out = out.data();
    isal.avail_out = static_cast<uint32_t>(kContentSize);
    if (out.data() == nullptr || isal_inflate_stateless(&isal) != ISAL_DECOMP_OK ||
        isal.total_out != kContentSize) {
      state.SkipWithError("isal_inflate_stateless failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// For comparison only: zlib's inflate into one buffer reused by every iteration, already
// mapped. The difference to the anchor is what faulting in a content-sized block costs.
void BM_InflateIntoWarmBuffer(benchmark::State& state) {
  Fixture& f = fixture();
  FreshMemory out(kContentSize);
  if (out.data()) std::memset(out.data(), 0, kContentSize);
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (!inflate_into(f.compressed, out.data())) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// For comparison only: what writing one fresh content-sized block costs. A call of
// DecryptRuleset writes one: its block, which becomes the result string.
void BM_FreshBlock(benchmark::State& state) {
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    FreshMemory block(kContentSize);
    if (block.data() == nullptr) {
      state.SkipWithError("malloc failed");
      break;
    }
    std::memset(block.data(), 1, kContentSize);
    benchmark::DoNotOptimize(block.data());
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

std::string pipeline_command() {
  return "openssl enc -d -aes-256-cbc -K " + hex(kKey) + " -iv " + hex(kIv) + " -in " +
         fixture().path + " | zlib-flate -uncompress";
}

bool have_pipeline_tools(benchmark::State& state) {
  if (system("command -v openssl >/dev/null && command -v zlib-flate >/dev/null") == 0) return true;
  state.SkipWithError("openssl or zlib-flate (package qpdf) not installed");
  return false;
}

// The anchor: the pipeline's output read into fresh memory of the content's size, as a reader
// of the pipeline that hands the content out must keep it. (Page faults are this process's.)
void BM_ShellPipeline(benchmark::State& state) {
  if (!have_pipeline_tools(state)) return;
  const std::string command = pipeline_command();
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    FreshMemory out(kContentSize + 1);
    FILE* pipe = popen(command.c_str(), "r");
    size_t total = 0, n;
    while (pipe && out.data() && total <= kContentSize &&
           (n = fread(out.data() + total, 1, kContentSize + 1 - total, pipe)) > 0)
      total += n;
    if (!pipe || pclose(pipe) != 0 || total != kContentSize) {
      state.SkipWithError("pipeline failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// For comparison only: the pipeline with its output thrown away through one small buffer.
void BM_ShellPipelineDiscarding(benchmark::State& state) {
  if (!have_pipeline_tools(state)) return;
  const std::string command = pipeline_command();
  static char buffer[1 << 16];
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    size_t total = 0, n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
    if (!pipe || pclose(pipe) != 0 || total != kContentSize) {
      state.SkipWithError("pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// The sweep over sizes: the anchor and DecryptRuleset on the fixture of state.range(0) KiB. The
// peak memory goes to a counter of its own, so that the figure printed at the end stays that of
// BM_DecryptRuleset.
void BM_InflateAlone_size(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  const size_t content_size = f.content.size();
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    FreshMemory out(content_size);
    if (!inflate_into(f.compressed, out.data(), content_size)) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content_size));
}

void BM_DecryptRuleset_size(benchmark::State& state) {
  decrypt_ruleset(state, fixture(static_cast<size_t>(state.range(0))), "peak_lua/content");
}

// Repetitions of every side take turns (bench_ratio::main); the ratios are of their medians.
void sides(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(9);
  b->ReportAggregatesOnly(true);
}
BENCHMARK(BM_DecryptRuleset)->Apply(sides);
BENCHMARK(BM_InflateAlone)->Apply(sides);
BENCHMARK(BM_ShellPipeline)->Apply(sides);
void for_comparison(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(3);
  b->ReportAggregatesOnly(true);
}
BENCHMARK(BM_IsalInflateAlone)->Apply(for_comparison);
BENCHMARK(BM_InflateIntoWarmBuffer)->Apply(for_comparison);
BENCHMARK(BM_FreshBlock)->Apply(for_comparison);
BENCHMARK(BM_ShellPipelineDiscarding)->Apply(for_comparison);

void size_args(benchmark::internal::Benchmark* b) {
  for (int kib : {64, 1 << 10, 8 << 10, 64 << 10}) b->Arg(kib);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(3);
  b->ReportAggregatesOnly(true);
}
BENCHMARK(BM_InflateAlone_size)->Apply(size_args);
BENCHMARK(BM_DecryptRuleset_size)->Apply(size_args);

}  // namespace

int main(int argc, char** argv) {
  bench_ratio::set_program(argv[0]);
  fixture();
  std::printf("content %zu bytes, compressed %zu bytes; transparent huge pages: %s\n",
              fixture().content.size(), fixture().compressed.size(), [] {
                static char mode[128] = "unknown";
                if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
                  if (!std::fgets(mode, sizeof mode, f)) std::strcpy(mode, "unknown");
                  std::fclose(f);
                  mode[std::strcspn(mode, "\n")] = '\0';
                }
                return mode;
              }());
  // Time ratios: 0.667 is DecryptRuleset at least 1.5 times as fast as inflate alone.
  const int status =
      bench_ratio::main(argc, argv,
                        {{"BM_DecryptRuleset", "BM_InflateAlone", 0.667, true},
                         {"BM_DecryptRuleset", "BM_ShellPipeline", 1.0, true},
                         {"BM_DecryptRuleset", "BM_IsalInflateAlone", 0, true},
                         {"BM_DecryptRuleset", "BM_InflateIntoWarmBuffer", 0, true},
                         {"BM_DecryptRuleset", "BM_ShellPipelineDiscarding", 0, true}});
  if (peak_memory_ratio > 0)
    bench_ratio::report("BM_DecryptRuleset_peak_Lua_memory", "content_size", peak_memory_ratio, 3.0,
                        true);
  return status != 0 ? status : bench_ratio::failing();
}
