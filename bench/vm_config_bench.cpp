// The machine configuration "AmSecurityConfig" of about 5 MB that a large site's server sends
// (bench/realistic_docs.h: attributes shuffled and some absent, a third of the names and paths
// non-ASCII, lists of very uneven length, placeholders in some paths), through the roads that
// production takes, beside pugixml alone on the same bytes:
//
//   BM_pugixml           pugixml: load_buffer, then save (indented) to a counting writer
//   BM_set_config        qvam.set_config(dom, uuid, text) from Lua, end to end: the Lua call,
//                        FromXML(const char*, size_t), the expansion of the placeholders, toUTF8
//                        and the exchange with a daemon that reads the whole request and replies
//   BM_framework_bytes   FromXML(const char*, size_t) then toUTF8: the parse and print of
//                        set_config without the expansion and the exchange
//   BM_framework_stream  for comparison: FromXML(wxInputStream&) then ToXML to a counting stream
//
// Then the peak heap of set_config's parse and print (tree and printed text), measured in a
// child process, against the document's size. Every round is checked once before it is timed:
// the framework's printing keeps every attribute of the document, the byte road prints the same
// bytes whether its lists are printed from the document or built first (with null attributes
// and without), and the daemon receives the printing with the placeholders expanded.

#include <algorithm>
#include <cinttypes>
#include <lua.hpp>
#include <string>

#include "SLB3/dom.h"
#include "amInterface.h"
#include "config/vm_config.h"
#include "config_push.h"
#include "fake_daemon.h"
#include "qvacore/dom.h"
#include "qvam/link.h"
#include "ratio.h"
#include "realistic_docs.h"
#include "xml_anchor.h"

namespace {

using QvaPluginAm::CAmVmConfig;

const std::string& document() {
  static const std::string doc = realistic::machine_config();
  return doc;
}

// A Lua state with the module's configuration entries as `qvam`, the agent object as `dom` and
// the document as `text`.
struct Lua {
  Lua() {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    qvsp::register_config_push_entries(L);
    lua_setglobal(L, "qvam");
    dom = QvaCore::CDom::CreateAgent();
    dom->EnvSet("HOME", "/home/builder");
    dom->EnvSet("DATA_ROOT", wxString::FromUTF8("/var/lib/données-de-build"));
    SLB3::Push(L, dom);
    lua_setglobal(L, "dom");
    lua_pushlstring(L, document().data(), document().size());
    lua_setglobal(L, "text");
  }
  // qvam.set_config(dom, "vm-bench", text): its status, or the error it raised in `error`.
  int call(std::string* error) {
    lua_getglobal(L, "qvam");
    lua_getfield(L, -1, "set_config");
    lua_getglobal(L, "dom");
    lua_pushliteral(L, "vm-bench");
    lua_getglobal(L, "text");
    int status = -100;
    if (lua_pcall(L, 3, 2, 0) == LUA_OK) {
      status = static_cast<int>(lua_tointeger(L, -2));
    } else {
      *error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error without a message";
    }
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

void BM_set_config(benchmark::State& state) {
  bench_ratio::Faults faults(state);
  std::string error;
  for (auto _ : state) {
    const int status = lua().call(&error);
    if (status != 0) {
      state.SkipWithError(
          (error.empty() ? "set_config returned " + std::to_string(status) : error).c_str());
      break;
    }
    bench_ratio::release_free_heap(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

// Builds every list element below `child` (EnumChildObjects asks each list for its elements).
bool build_all(QvaCore::XMLObject*, QvaCore::XMLObject* child, void*) {
  child->EnumChildObjects(build_all, nullptr);
  return true;
}

// The byte road's printing: with the lists that wait in the document printed from there, or with
// every element built first.
std::string bytes_printing(const std::string& doc, bool build, bool with_null) {
  CAmVmConfig config;
  if (!config.FromXML(doc.data(), doc.size(), nullptr)) return std::string();
  if (build) config.EnumChildObjects(build_all, nullptr);
  return config.toUTF8(with_null, doc.size());
}

// What the daemon receives from one set_config.
std::string sent_by_set_config() {
  fake_daemon::Received& r = fake_daemon::received();
  r.keep = true;
  std::string error;
  const int status = lua().call(&error);
  r.keep = false;
  if (status != 0) bench_ratio::setup_failed("set_config: %d %s", status, error.c_str());
  std::lock_guard<std::mutex> lock(r.lock);
  return r.body;
}

}  // namespace

int main(int argc, char** argv) {
  bench_ratio::set_program(argv[0]);
  bench_ratio::print_method();
  qvam::fill_request_names();
  qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  timeoutQvamCommandChannel = 600;
  fake_daemon::start();
  const std::string& doc = document();

  // The rounds are checked before they are timed.
  const std::string printing = framework_printing<CAmVmConfig>(doc);
  std::string why;
  if (!realistic::attributes_kept(doc, printing, &why))
    bench_ratio::setup_failed("the framework's printing loses the document's content: %s",
                              why.c_str());
  const size_t pugixml_size = pugixml_round(doc);
  const size_t bytes_size = framework_bytes_round<CAmVmConfig>(doc);
  if (pugixml_size == 0 || bytes_size != printing.size())
    bench_ratio::setup_failed("pugixml printed %zu bytes, the byte road %zu of %zu", pugixml_size,
                              bytes_size, printing.size());
  for (bool with_null : {false, true}) {
    const std::string built = bytes_printing(doc, true, with_null);
    if (built.empty() || bytes_printing(doc, false, with_null) != built)
      bench_ratio::setup_failed("printing from the document differs from printing the built tree");
  }
  const std::string sent = sent_by_set_config();
  size_t placeholders = 0;
  for (size_t at = doc.find("${"); at != std::string::npos; at = doc.find("${", at + 1))
    ++placeholders;
  if (sent.empty() || sent.find("${") != std::string::npos ||
      sent.find("/home/builder/") == std::string::npos)
    bench_ratio::setup_failed("the daemon did not receive the expanded configuration");
  std::printf(
      "document %zu bytes (fingerprint %016" PRIx64
      ", %zu non-ASCII bytes, %zu placeholders); "
      "the framework prints %zu bytes, set_config sends %zu\n",
      doc.size(), realistic::fingerprint(doc),
      static_cast<size_t>(std::count_if(doc.begin(), doc.end(), [](char c) { return c & 0x80; })),
      placeholders, printing.size(), sent.size());

  register_round(
      "BM_pugixml", [&] { return pugixml_round(doc); }, pugixml_size, doc.size());
  benchmark::RegisterBenchmark("BM_set_config", BM_set_config)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  register_round(
      "BM_framework_bytes", [&] { return framework_bytes_round<CAmVmConfig>(doc); },
      printing.size(), doc.size());
  register_round(
      "BM_framework_stream", [&] { return framework_stream_round<CAmVmConfig>(doc); },
      printing.size(), doc.size());

  report_peak(
      "peak_heap_set_config_tree", [&] { return framework_bytes_round<CAmVmConfig>(doc) != 0; },
      doc.size(), 3.0);
  print_peak(
      "pugixml parse and print", [&] { return pugixml_round(doc) != 0; }, doc.size());
  // set_config builds the scan lists that it expands beside the document its other lists keep.
  print_peak(
      "set_config's parse, expansion and print",
      [&] {
        CAmVmConfig config;
        if (!config.FromXML(doc.data(), doc.size(), nullptr)) return false;
        qvsp::ExpandEnvVariable(lua().dom, &config.scanFileLists);
        qvsp::ExpandEnvVariable(lua().dom, &config.scanDirectoryLists);
        return !config.toUTF8(false, doc.size() + doc.size() / 8).empty();
      },
      doc.size());

  return bench_ratio::main(argc, argv,
                           {{"BM_set_config", "BM_pugixml", bench_ratio::targets::kSetConfig, true},
                            {"BM_framework_bytes", "BM_pugixml", 2.0, true},
                            {"BM_framework_stream", "BM_pugixml", 0.0, true}});
}
