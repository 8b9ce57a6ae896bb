// Lua set_config end to end on a generated machine configuration "AmSecurityConfig" of about 5 MB
// whose scan lists hold placeholders in thousands of entries: the Lua call, parsing, expansion,
// printing and the exchange with a daemon that reads the whole request and replies. Beside it,
// pugixml alone parsing and printing the same document. The daemon is bench/fake_daemon.h's; each
// round of these starts from the same heap, its page faults beside its time (bench/ratio.h).
//
//   BM_pugixml     pugixml: load_buffer, then save to a counting writer
//   BM_set_config  qvam.set_config(dom, uuid, text) from Lua, to the daemon
//   BM_wide_road   for comparison: the same call over wide texts (the text decoded to a wxString,
//                  FromXML(wxString), expansion, toString, its UTF-8), to the daemon
//
// How the cost grows with the document (--benchmark_filter=_size): the same generator with all its
// counts scaled, so that the share of placeholders stays the same, for documents of about 64 KB,
// 512 KB, 5 MB (the document above) and 20 MB; the argument is that nominal size in kB.
//   BM_pugixml_size/N     pugixml on the document of N kB
//   BM_set_config_size/N  set_config of the same document, to the same server
//
// How the cost of the expansion grows with the number of placeholders (--benchmark_filter=expand):
// ExpandEnvVariable on one ScanFileList whose items text holds N pieces, each with a placeholder
// ("${HOME}/scan/000123", a few of them repeated), for N from 1,000 to 200,000; the rate is
// placeholders per second, and the cost per placeholder must stay within 1.5 times that of 1,000.
//   BM_expand_N  one round: the items text set again, then expanded
//   BM_expand_realistic  for comparison: ExpandEnvVariable on the scan lists of
//                        bench/realistic_docs.h's machine configuration (vm_config_bench's)

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "SLB3/dom.h"
#include "amInterface.h"
#include "config/vm_config.h"
#include "config_push.h"
#include "fake_daemon.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvam/link.h"
#include "ratio.h"
#include "realistic_docs.h"
#include "xml_anchor.h"

namespace {

using namespace QvaPluginAm;
using QvaCore::CIdNameItemsObject;
using QvaCore::XMLObject;
using QvaCore::XMLObjectList;

// ---- The document ----

constexpr int kConfigs = 1200;
constexpr int kFileLists = 1000;
constexpr int kDirectoryLists = 1000;
constexpr int kEntriesPerList = 4;  // the first two with a placeholder
constexpr int kExtLists = 1000;
constexpr int kAssignments = 1000;
constexpr int kCachePolicies = 500;
constexpr int kCmdLineExceptions = 5000;
constexpr int kCerts = 5000;

// How many elements of each kind a document has.
struct Counts {
  int configs, file_lists, directory_lists, ext_lists, assignments, cache_policies,
      cmd_line_exceptions, certs;
};

constexpr Counts kCounts = {kConfigs,     kFileLists,     kDirectoryLists,    kExtLists,
                            kAssignments, kCachePolicies, kCmdLineExceptions, kCerts};

// The nominal size of the document of kCounts, in kB, and the counts of a document of about `kb`.
constexpr int kNominalKb = 5000;

Counts scaled_counts(int kb) {
  const double scale = static_cast<double>(kb) / kNominalKb;
  const auto scale_one = [scale](int n) { return std::max(1, static_cast<int>(n * scale + 0.5)); };
  return {scale_one(kConfigs),           scale_one(kFileLists),   scale_one(kDirectoryLists),
          scale_one(kExtLists),          scale_one(kAssignments), scale_one(kCachePolicies),
          scale_one(kCmdLineExceptions), scale_one(kCerts)};
}

wxString entries(const char* stem, int i) {
  wxString out = wxString::Format("${HOME}/%s/%05d", stem, i);
  out += wxString::Format(",${DATA_ROOT}/%s/%05d/cache", stem, i);
  for (int k = 2; k < kEntriesPerList; ++k)
    out += wxString::Format(",/srv/%s/%05d/part-%d", stem, i, k);
  return out;
}

// The document as the classes print it, so that what the daemon receives differs from it only
// by the expanded placeholders.
std::string make_document(const Counts& c = kCounts) {
  CAmVmConfig tree;
  tree.tenantId = 4711;
  tree.asyncFeedbackEnabled = true;
  for (int i = 0; i < c.configs; ++i) {
    auto* config = new CAmConfig();
    config->m_id = 100 + i;
    config->m_name = wxString::Format("Policy %04d for build hosts", i);
    config->filesToScan = i % 3;
    config->scanFileExtList = 10 + i % c.ext_lists;
    config->scanDirList = 20 + i % c.directory_lists;
    config->excludedScanFileList = 30 + i % c.file_lists;
    config->scanCompressed = i % 2;
    config->scanCompressedLayer = i % 6;
    config->cpuUsage = i % 100;
    tree.antiMalwares.AddChild(config);
  }
  for (int i = 0; i < c.assignments; ++i) {
    auto* assignment = new CAmAssignment();
    assignment->antiMalwareId = 100 + i;
    assignment->antiMalwareType = i % 3;
    assignment->antiMalwareRealTimeScheduleId = i % 7;
    tree.assignments.AddChild(assignment);
  }
  for (int i = 0; i < c.file_lists; ++i) {
    auto* list = new CAmScanFileList();
    list->m_id = i;
    list->m_name = wxString::Format("files %d", i);
    list->m_items = entries("files", i);
    tree.scanFileLists.AddChild(list);
  }
  for (int i = 0; i < c.ext_lists; ++i) {
    auto* list = new CAmScanFileExtList();
    list->m_id = i;
    list->m_name = wxString::Format("extensions %d", i);
    list->m_items = "exe,dll,so,ko,sh,py,js,jar,war,zip,7z,rar";
    tree.scanFileExtLists.AddChild(list);
  }
  for (int i = 0; i < c.directory_lists; ++i) {
    auto* list = new CAmScanDirectoryList();
    list->m_id = i;
    list->m_name = wxString::Format("directories %d", i);
    list->m_items = entries("dirs", i);
    list->items = list->m_items;
    tree.scanDirectoryLists.AddChild(list);
  }
  for (int i = 0; i < c.cache_policies; ++i) {
    auto* policy = new CAmScanCachePolicy();
    policy->m_id = i;
    policy->m_name = wxString::Format("cache %d", i);
    policy->expiryTimeSecs = 3600 + i;
    policy->includes = "/usr,/opt";
    policy->excludes = "/proc,/sys";
    tree.scanCachePolicys.AddChild(policy);
  }
  for (int i = 0; i < c.cmd_line_exceptions; ++i) {
    auto* exception = new CCmdLineException();
    exception->subjectImg = wxString::Format("/usr/lib/toolchain-%d/bin/tool%d", i % 40, i);
    exception->cmd = wxString::Format("--job %d --quiet --output \"/tmp/out %d\"", i, i);
    tree.vigil.cmdLineExceptions.AddChild(exception);
  }
  for (int i = 0; i < c.certs; ++i) {
    auto* cert = new CAmExclusionCert();
    const unsigned h = 2654435761u * static_cast<unsigned>(i + 1);
    cert->sha1 = wxString::Format("%08x%08x%08x%08x%08x", h, h * 3, h * 7, h * 11, h * 13);
    cert->sha256 = cert->sha1 + wxString::Format("%08x%08x%08x", h * 17, h * 19, h * 23);
    cert->cn = wxString::Format("Example Signing CA %d, Build & Release <ops>", i);
    tree.certExclusion.exclusionCerts.AddChild(cert);
  }
  return tree.toUTF8(false);
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

// ---- The roads ----

// The road set_config took over wide texts, as a Lua function of the same arguments.
int wide_set_config(lua_State* L) {
  auto* dom = SLB3::internal::GetOrConvertPtr<QvaCore::CDom>(L, 1);
  const char* uuid = luaL_checklstring(L, 2, nullptr);
  const char* text = luaL_checklstring(L, 3, nullptr);
  int status;
  {
    CAmVmConfig tree;
    tree.FromXML(qvsp::lua::from_utf8(text, std::strlen(text)), nullptr);
    qvsp::ExpandEnvVariable(dom, &tree.scanFileLists);
    qvsp::ExpandEnvVariable(dom, &tree.scanDirectoryLists);
    const wxString printing = tree.toString(false);
    const wxScopedCharBuffer printed = printing.utf8_str();
    bool flag = false;
    status = qvam_set_vm_config(uuid, printed.data(), flag);
  }
  lua_pushinteger(L, status);
  lua_pushboolean(L, false);
  return 2;
}

// A Lua state with the module's entries, the agent object and the document, and `call`, which
// pushes the document through qvam.set_config (or the wide road).
struct Lua {
  Lua() {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    qvsp::register_config_push_entries(L);
    lua_pushcfunction(L, wide_set_config);
    lua_setfield(L, -2, "wide_set_config");
    lua_setglobal(L, "qvam");
    dom = QvaCore::CDom::CreateAgent();
    dom->EnvSet("HOME", "/home/builder");
    dom->EnvSet("DATA_ROOT", "/var/lib/build-data");
    SLB3::Push(L, dom);
    lua_setglobal(L, "dom");
    lua_pushlstring(L, document().data(), document().size());
    lua_setglobal(L, "text");
  }
  // Status of qvam[name](dom, "vm-bench", text), the text from the global `text`; -100 when the
  // call raised an error.
  int call(const char* name, const char* text = "text") {
    lua_getglobal(L, "qvam");
    lua_getfield(L, -1, name);
    lua_getglobal(L, "dom");
    lua_pushliteral(L, "vm-bench");
    lua_getglobal(L, text);
    int status = -100;
    if (lua_pcall(L, 3, 2, 0) == LUA_OK) status = static_cast<int>(lua_tointeger(L, -2));
    lua_settop(L, 0);
    return status;
  }
  lua_State* L;
  QvaCore::CDom* dom;
};

Lua& lua() {
  static Lua state;
  return state;
}

// Each round of the XML benchmarks starts from the same heap, with its page faults beside its
// time (bench/ratio.h).
void BM_pugixml(benchmark::State& state) {
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (pugixml_round(document()) == 0) {
      state.SkipWithError("pugixml failed");
      break;
    }
    bench_ratio::release_free_heap(state);
  }
  state.SetBytesProcessed(state.iterations() * document().size());
}

void run_road(benchmark::State& state, const char* name) {
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (lua().call(name) != 0) {
      state.SkipWithError("set_config failed");
      break;
    }
    bench_ratio::release_free_heap(state);
  }
  state.SetBytesProcessed(state.iterations() * document().size());
}

void BM_set_config(benchmark::State& state) { run_road(state, "set_config"); }
void BM_wide_road(benchmark::State& state) { run_road(state, "wide_set_config"); }

BENCHMARK(BM_pugixml)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set_config)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_road)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// What the daemon receives from `name` given the global `text`.
std::string received(const char* name, const char* text = "text") {
  fake_daemon::Received& r = fake_daemon::received();
  r.keep = true;
  const int status = lua().call(name, text);
  r.keep = false;
  if (status != 0) bench_ratio::setup_failed("%s failed: %d", name, status);
  std::lock_guard<std::mutex> lock(r.lock);
  return r.body;
}

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Whether `sent` is the configuration of `counts` with every placeholder expanded.
bool expanded(const std::string& sent, const Counts& counts) {
  const size_t lists = static_cast<size_t>(counts.file_lists + counts.directory_lists);
  return count(sent, "${") == 0 && count(sent, "\"/home/builder/") == lists &&
         count(sent, ",/var/lib/build-data/") == lists;
}

// ---- The sweep over document sizes ----

// The document of about `kb` kB, made on first use and kept, also in the Lua state as the global
// `global`. The first use checks that the daemon receives it expanded.
struct Sized {
  std::string doc, global;
};

const Sized& sized(int kb) {
  static std::map<int, Sized> made;
  auto it = made.find(kb);
  if (it != made.end()) return it->second;
  Sized& s = made[kb];
  s.doc = kb == kNominalKb ? document() : make_document(scaled_counts(kb));
  s.global = "text_" + std::to_string(kb);
  lua_pushlstring(lua().L, s.doc.data(), s.doc.size());
  lua_setglobal(lua().L, s.global.c_str());
  if (!expanded(received("set_config", s.global.c_str()), scaled_counts(kb)))
    bench_ratio::setup_failed("the daemon did not receive the expanded configuration of %d kB", kb);
  return s;
}

void BM_pugixml_size(benchmark::State& state) {
  const Sized& s = sized(static_cast<int>(state.range(0)));
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (pugixml_round(s.doc) == 0) {
      state.SkipWithError("pugixml failed");
      break;
    }
    bench_ratio::release_free_heap(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(s.doc.size());
}

void BM_set_config_size(benchmark::State& state) {
  const Sized& s = sized(static_cast<int>(state.range(0)));
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (lua().call("set_config", s.global.c_str()) != 0) {
      state.SkipWithError("set_config failed");
      break;
    }
    bench_ratio::release_free_heap(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(s.doc.size());
}

void size_args(benchmark::internal::Benchmark* b) {
  for (int kb : {64, 512, kNominalKb, 20000}) b->Arg(kb);
  b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_pugixml_size)->Apply(size_args);
BENCHMARK(BM_set_config_size)->Apply(size_args);

// ---- The sweep over placeholders ----

constexpr int kPlaceholderCounts[] = {1000, 4000, 16000, 64000, 200000};

// The items text of `n` pieces with a placeholder each; every tenth repeats an earlier piece.
wxString placeholder_items(int n) {
  std::string items;
  items.reserve(static_cast<size_t>(n) * 22);
  char piece[48];
  for (int i = 0; i < n; ++i) {
    if (i) items += ',';
    const int k = i % 10 == 9 ? i / 2 : i;
    std::snprintf(piece, sizeof piece, k % 2 ? "${HOME}/scan/%06d" : "${DATA_ROOT}/%06d/c", k);
    items += piece;
  }
  return wxString::FromUTF8(items.data(), items.size());
}

void BM_expand(benchmark::State& state, int n) {
  const wxString items = placeholder_items(n);
  CAmScanFileLists lists;
  auto* element = new CAmScanFileList();
  lists.AddChild(element);
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      element->m_items = items;
      qvsp::ExpandEnvVariable(lua().dom, &lists);
    }
  }
  const std::string out(element->m_items.utf8_str());
  if (out.find("${") != std::string::npos || out.compare(0, 24, "/var/lib/build-data/0000") != 0)
    state.SkipWithError("not expanded");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_placeholder"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// ExpandEnvVariable alone on the scan lists of the realistic machine configuration (for
// comparison): the tree parsed once, its items texts set again before each round, untimed.
void BM_expand_realistic(benchmark::State& state) {
  static const std::string doc = realistic::machine_config();
  CAmVmConfig tree;
  if (!tree.FromXML(doc.data(), doc.size(), nullptr)) {
    state.SkipWithError("the realistic document does not parse");
    return;
  }
  std::vector<std::pair<CIdNameItemsObject*, wxString>> saved;
  for (XMLObjectList* list :
       std::vector<XMLObjectList*>{&tree.scanFileLists, &tree.scanDirectoryLists})
    for (XMLObject* object : list->Children())
      if (auto* element = dynamic_cast<CIdNameItemsObject*>(object))
        saved.emplace_back(element, element->m_items);
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& [element, items] : saved) element->m_items = items;
    state.ResumeTiming();
    qvsp::ExpandEnvVariable(lua().dom, &tree.scanFileLists);
    qvsp::ExpandEnvVariable(lua().dom, &tree.scanDirectoryLists);
  }
}
BENCHMARK(BM_expand_realistic)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

const bool expand_registered = [] {
  for (const int n : kPlaceholderCounts) {
    benchmark::RegisterBenchmark(("BM_expand_" + std::to_string(n)).c_str(), BM_expand, n)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // glibc's thresholds, pinned again for this program (unless the environment sets them): above
  // the largest buffer of a round (some 7 MB at 200,000 placeholders), so that rounds reuse the
  // heap instead of mapping fresh pages, whose faults would be counted per placeholder.
  bench_ratio::set_program(argv[0]);
  bench_ratio::print_method();
  const bool given =
      std::getenv("QVSP_BENCH_MMAP_THRESHOLD") || std::getenv("QVSP_BENCH_TRIM_THRESHOLD");
  if (!given) {
    constexpr int kMmapThreshold = 32 * 1024 * 1024;  // glibc's largest
    constexpr int kTrimThreshold = 256 * 1024 * 1024;
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 ||
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1)
      bench_ratio::setup_failed("mallopt refused the allocator settings");
    std::printf("config_push_bench pins M_MMAP_THRESHOLD %d, M_TRIM_THRESHOLD %d\n", kMmapThreshold,
                kTrimThreshold);
  }
  qvam::fill_request_names();
  qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  timeoutQvamCommandChannel = 600;
  fake_daemon::start();
  const std::string& doc = document();
  // Both roads send the same text, with every placeholder expanded.
  const std::string sent = received("set_config");
  if (sent != received("wide_set_config") || !expanded(sent, kCounts))
    bench_ratio::setup_failed("the daemon did not receive the expanded configuration");
  std::printf(
      "document %zu bytes: %d AntiMalware, %d ScanFileList and %d ScanDirectoryList elements "
      "with %zu placeholders; %zu bytes sent\n",
      doc.size(), kConfigs, kFileLists, kDirectoryLists, count(doc, "${"), sent.size());
  // set_config against pugixml: the target of vm_config_bench's realistic document, from its one
  // home. Rates in placeholders per second: at least 1 / 1.5 of the rate of 1,000.
  std::vector<bench_ratio::Pair> pairs = {
      {"BM_set_config", "BM_pugixml", bench_ratio::targets::kSetConfig, true}};
  for (const int n : kPlaceholderCounts) {
    if (n == kPlaceholderCounts[0]) continue;
    pairs.push_back({"BM_expand_" + std::to_string(n), "BM_expand_1000", 1 / 1.5, false,
                     "expand_" + std::to_string(n)});
  }
  return bench_ratio::main(argc, argv, pairs);
}
