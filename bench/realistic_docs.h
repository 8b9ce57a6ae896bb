#pragma once

// Realistic configuration documents for the XML benchmarks, made from a fixed seed so that every
// run measures the same bytes:
// - machine_config(): an "AmSecurityConfig" of about 5 MB, as a large site's server would send it
//   through set_config: hundreds of policies, thousands of scan lists of very uneven length
//   (most short, a few with hundreds of entries), "${...}" placeholders in some paths;
// - global_config(): an "AmGlobalConfig" of about 11 MB, the file read at start-up: tens of
//   thousands of suspicious objects and thousands of drivers.
// Unlike the framework's own printing, every start tag has its attributes in a shuffled order
// and some of them absent (the parser then keeps the default), and about a third of the names
// and paths are non-ASCII (Latin with diacritics, Cyrillic, Greek, CJK, Arabic), some with
// characters that need escaping. The trees are built through the classes (so every element and
// attribute exists) and printed, then each start tag is reshaped.

#include <wx/mstream.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "config/policy.h"
#include "config/vm_config.h"

namespace realistic {

// splitmix64: the same sequence on every platform and library.
struct Rng {
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  uint64_t state;
};

inline const std::vector<std::string>& non_ascii_names() {
  static const std::vector<std::string> names = {
      "Richtlinie für Büro-Rechner",
      "Serveurs de développement — Lyon",
      "Политика для серверов",
      "生产服务器策略",
      "ファイルサーバー群",
      "Διακομιστές αρχείων",
      "سياسة الخوادم",
      "Zażółć gęślą jaźń",
      "Ärzte & Praxen Süd",
      "R&D \"Labor\" <München>",
      "Café Núñez São Paulo",
      "Filial Øresund/Åbo",
  };
  return names;
}

inline const std::vector<std::string>& non_ascii_segments() {
  static const std::vector<std::string> segments = {
      "Données",  "データ",      "документы",     "Müller",   "José", "backup-日次",
      "Ελληνικά", "projekt-ÅÄÖ", "Überweisungen", "年度報告", "Ústí", "çalışma",
  };
  return segments;
}

inline const std::vector<std::string>& ascii_segments() {
  static const std::vector<std::string> segments = {
      "opt",          "srv",       "var",  "lib",   "data",   "build", "cache",
      "jenkins",      "workspace", "logs", "tmp",   "home",   "app",   "releases",
      "node_modules", "target",    "db",   "mysql", "backup",
  };
  return segments;
}

// A name: about a third of them non-ASCII.
inline std::string name(Rng& rng, const char* stem, size_t i) {
  char text[96];
  if (rng.chance(33)) {
    const auto& pool = non_ascii_names();
    std::snprintf(text, sizeof text, " %zu", i);
    return pool[rng.below(pool.size())] + text;
  }
  std::snprintf(text, sizeof text, "%s %zu for build hosts", stem, i);
  return text;
}

// An absolute path of 2 to 7 segments; a third have a non-ASCII segment; with `placeholders`,
// one in twenty starts with a placeholder (set_config expands them in the scan lists only).
inline std::string path(Rng& rng, bool placeholders = false) {
  std::string out;
  if (placeholders && rng.chance(5)) out = rng.chance(50) ? "${HOME}" : "${DATA_ROOT}";
  const size_t segments = 2 + rng.below(6);
  const bool wide = rng.chance(33);
  const size_t wide_at = rng.below(segments);
  for (size_t k = 0; k < segments; ++k) {
    out += '/';
    if (wide && k == wide_at) {
      out += non_ascii_segments()[rng.below(non_ascii_segments().size())];
    } else {
      out += ascii_segments()[rng.below(ascii_segments().size())];
      if (rng.chance(30)) out += "-" + std::to_string(rng.below(10000));
    }
  }
  return out;
}

// How many entries a list has: most a handful, some dozens, a few hundreds.
inline size_t list_length(Rng& rng) {
  const size_t roll = rng.below(100);
  if (roll < 70) return 1 + rng.below(8);
  if (roll < 95) return 8 + rng.below(40);
  return 100 + rng.below(300);
}

inline std::string paths(Rng& rng, size_t count, bool placeholders = false) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (k) out += ',';
    out += path(rng, placeholders);
  }
  return out;
}

inline wxString wx(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

inline std::string hex(Rng& rng, size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kDigits[rng.below(16)];
  return out;
}

struct StringWriter : pugi::xml_writer {
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
  std::string out;
};

// `printed` (a document that the classes printed) printed again by pugixml, indented by two
// spaces, with the attributes of every element in a shuffled order and each left out with the
// chance `drop_percent`, except those named in `keep`. Only the elements, attributes and values
// come from the classes' printing; its layout and escaping do not.
inline std::string reshape(const std::string& printed, uint64_t seed, int drop_percent,
                           const std::vector<std::string>& keep = {}) {
  pugi::xml_document doc;
  if (!doc.load_buffer(printed.data(), printed.size())) return std::string();
  Rng rng(seed);
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<pugi::xml_node> todo = {doc.document_element()};
  while (!todo.empty()) {  // elements in document order
    pugi::xml_node element = todo.back();
    todo.pop_back();
    attributes.clear();
    for (pugi::xml_attribute a : element.attributes()) attributes.emplace_back(a.name(), a.value());
    while (element.first_attribute()) element.remove_attribute(element.first_attribute());
    for (size_t i = attributes.size(); i > 1; --i)
      std::swap(attributes[i - 1], attributes[rng.below(i)]);
    for (const auto& [name, value] : attributes) {
      const bool kept = std::find(keep.begin(), keep.end(), name) != keep.end();
      if (rng.chance(drop_percent) && !kept) continue;
      element.append_attribute(name.c_str()).set_value(value.c_str());
    }
    const size_t first = todo.size();
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) todo.push_back(child);
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
  }
  StringWriter writer;
  doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  return writer.out;
}

template <class T>
std::string printed(const T& tree) {
  wxMemoryOutputStream out;
  const_cast<T&>(tree).ToXML(out, 0, false);
  std::string doc(static_cast<size_t>(out.GetLength()), '\0');
  out.CopyTo(doc.data(), doc.size());
  return doc;
}

struct MachineCounts {
  size_t configs = 400, assignments = 400, file_lists = 2200, ext_lists = 300,
         directory_lists = 2200, cache_policies = 200, cmdline_exceptions = 2000, certs = 3000;
};

inline std::string machine_config(const MachineCounts& n = MachineCounts(), uint64_t seed = 19) {
  using namespace QvaPluginAm;
  Rng rng(seed);
  CAmVmConfig tree;
  tree.tenantId = 4711;
  tree.asyncFeedbackEnabled = true;
  tree.vigil.pathExclusion = wx(paths(rng, 40));
  tree.kernelExclusionHidden.kenelExcludeFolder = wx(paths(rng, 60));
  tree.kernelExclusionHidden.excludeProcess = wx(paths(rng, 30));
  for (size_t i = 0; i < n.configs; ++i) {
    auto* config = new CAmConfig();
    config->m_id = static_cast<int>(100 + i);
    config->m_name = wx(name(rng, "Policy", i));
    config->filesToScan = static_cast<int>(rng.below(3));
    config->scanFileExtList = static_cast<int>(rng.below(n.ext_lists));
    config->scanDirList = static_cast<int>(rng.below(n.directory_lists));
    config->excludedScanFileList = static_cast<int>(rng.below(n.file_lists));
    config->scanCompressed = rng.chance(50);
    config->scanCompressedLayer = static_cast<int>(rng.below(6));
    config->cpuUsage = static_cast<int>(rng.below(100));
    config->detectionLevel = static_cast<int>(rng.below(4));
    config->pmsPreventionLevel = static_cast<int>(rng.below(3));
    config->processMemoryScan = static_cast<int>(rng.below(5));
    tree.antiMalwares.AddChild(config);
  }
  for (size_t i = 0; i < n.assignments; ++i) {
    auto* assignment = new CAmAssignment();
    assignment->antiMalwareId = static_cast<int>(100 + rng.below(n.configs));
    assignment->antiMalwareType = static_cast<int>(rng.below(3));
    assignment->antiMalwareRealTimeScheduleId = static_cast<int>(rng.below(7));
    tree.assignments.AddChild(assignment);
  }
  for (size_t i = 0; i < n.file_lists; ++i) {
    auto* list = new CAmScanFileList();
    list->m_id = static_cast<int>(i);
    list->m_name = wx(name(rng, "files", i));
    list->m_items = wx(paths(rng, list_length(rng), true));
    tree.scanFileLists.AddChild(list);
  }
  static const char* kExtensions[] = {"exe",  "dll",  "so",  "ko",  "sh", "py",
                                      "js",   "jar",  "war", "zip", "7z", "rar",
                                      "docx", "xlsm", "pdf", "ps1", "vbs"};
  for (size_t i = 0; i < n.ext_lists; ++i) {
    auto* list = new CAmScanFileExtList();
    list->m_id = static_cast<int>(i);
    list->m_name = wx(name(rng, "extensions", i));
    std::string items;
    for (size_t k = 0, count = 3 + rng.below(14); k < count; ++k)
      items += (k ? "," : "") + std::string(kExtensions[rng.below(17)]);
    list->m_items = wx(items);
    tree.scanFileExtLists.AddChild(list);
  }
  for (size_t i = 0; i < n.directory_lists; ++i) {
    auto* list = new CAmScanDirectoryList();
    list->m_id = static_cast<int>(i);
    list->m_name = wx(name(rng, "directories", i));
    list->m_items = wx(paths(rng, list_length(rng), true));
    if (rng.chance(20)) list->items = list->m_items;
    tree.scanDirectoryLists.AddChild(list);
  }
  for (size_t i = 0; i < n.cache_policies; ++i) {
    auto* policy = new CAmScanCachePolicy();
    policy->m_id = static_cast<int>(i);
    policy->m_name = wx(name(rng, "cache", i));
    policy->expiryTimeSecs = static_cast<int>(600 + rng.below(86400));
    policy->includes = wx(paths(rng, 1 + rng.below(6)));
    policy->excludes = wx(paths(rng, 1 + rng.below(6)));
    tree.scanCachePolicys.AddChild(policy);
  }
  for (size_t i = 0; i < n.cmdline_exceptions; ++i) {
    auto* exception = new CCmdLineException();
    exception->subjectImg = wx(path(rng));
    exception->cmd = wx("--job " + std::to_string(i) + " --out " + path(rng) +
                        (rng.chance(20) ? " --label \"" + name(rng, "job", i) + "\"" : ""));
    tree.vigil.cmdLineExceptions.AddChild(exception);
  }
  for (size_t i = 0; i < n.certs; ++i) {
    auto* cert = new CAmExclusionCert();
    cert->sha1 = wx(hex(rng, 40));
    if (rng.chance(60)) cert->sha256 = wx(hex(rng, 64));
    cert->cn = wx(name(rng, "Example Signing CA", i));
    tree.certExclusion.exclusionCerts.AddChild(cert);
  }
  return reshape(printed(tree), seed + 1, 15);
}

struct GlobalCounts {
  size_t suspicious_objects = 48000, drivers = 6000;
};

inline std::string global_config(const GlobalCounts& n = GlobalCounts(), uint64_t seed = 23) {
  using namespace QvaPluginAm;
  Rng rng(seed);
  CAmGlobalConfig tree;
  tree.timeoutQvamCommandChannel = 30;
  tree.agentGUID = wx("6f1c2a9e-4b7d-4e0a-9c3f-2d8b5a7e1f00");
  tree.hostName = wx("build-host-01.example.internal");
  tree.tenantName = wx(name(rng, "Example Tenant", 1));
  tree.kite.smartScanServers = wx("https://scan1.example.net:5274,https://scan2.example.net");
  tree.blp.enabled = true;
  static const char* kUrls[] = {"http://", "https://", "", ""};
  for (size_t i = 0; i < n.suspicious_objects; ++i) {
    auto* object = new CAmSuspiciousObject();
    object->m_id = static_cast<int>(100000 + i);
    // Files, paths and URLs, some of them non-ASCII.
    const size_t kind = rng.below(4);
    if (kind == 0) {
      object->m_name =
          wx(std::string(kUrls[rng.below(2)]) + "cdn-" + hex(rng, 6) + ".example.com" + path(rng));
    } else if (kind == 1) {
      object->m_name = wx(hex(rng, 40));
    } else {
      object->m_name = wx(path(rng) + "/payload-" + std::to_string(i) + ".exe");
    }
    object->ruleName =
        wx("SO_" + std::string(kind == 1 ? "FILE_SHA1_" : "URL_") + std::to_string(i));
    object->filterCRC = wx(hex(rng, 8));
    object->sha1 = wx(hex(rng, 40));
    object->detectedAction = static_cast<int>(rng.below(4));
    object->sourceType = static_cast<int>(rng.below(3));
    object->expireTime = 1767225600000ll + static_cast<long long>(rng.below(1u << 30));
    tree.suspiciousObjects.AddChild(object);
  }
  for (size_t i = 0; i < n.drivers; ++i) {
    auto* driver = new CAmBlpDriver();
    driver->name = wx((rng.chance(20) ? non_ascii_segments()[rng.below(12)] + "_" : "qvfilter_") +
                      std::to_string(i) + ".ko");
    driver->enabled = rng.chance(80);
    driver->threshold = static_cast<int>(100 + rng.below(50));
    driver->autoResetSecond = static_cast<int>(1200 + rng.below(600));
    tree.blp.drivers.AddChild(driver);
  }
  return reshape(printed(tree), seed + 1, 15, {"timeoutQvamCommandChannel"});
}

// FNV-1a of a document, printed beside it so that runs can be seen to measure the same bytes.
inline uint64_t fingerprint(const std::string& doc) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : doc) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Whether `printed` (the framework's printing of `doc`) has the elements of `doc` in the same
// places and keeps every attribute of `doc` with its value; `why` says where it does not.
inline bool attributes_kept(const std::string& doc, const std::string& printed, std::string* why) {
  pugi::xml_document a, b;
  if (!a.load_buffer(doc.data(), doc.size()) || !b.load_buffer(printed.data(), printed.size())) {
    *why = "a document does not parse";
    return false;
  }
  std::vector<std::pair<pugi::xml_node, pugi::xml_node>> todo = {
      {a.document_element(), b.document_element()}};
  size_t elements = 0;
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    ++elements;
    if (std::string(x.name()) != y.name()) {
      *why = std::string("element ") + x.name() + " printed as " + y.name();
      return false;
    }
    for (pugi::xml_attribute attribute : x.attributes()) {
      pugi::xml_attribute kept = y.attribute(attribute.name());
      if (!kept || std::string(kept.value()) != attribute.value()) {
        *why = std::string(x.name()) + "/@" + attribute.name() + " = \"" + attribute.value() +
               "\" printed as \"" + (kept ? kept.value() : "(absent)") + "\"";
        return false;
      }
    }
    pugi::xml_node cy = y.first_child();
    for (pugi::xml_node cx = x.first_child(); cx; cx = cx.next_sibling()) {
      if (cx.type() != pugi::node_element) continue;
      while (cy && cy.type() != pugi::node_element) cy = cy.next_sibling();
      if (!cy) {
        *why = std::string("children of ") + x.name() + " missing in the printing";
        return false;
      }
      todo.emplace_back(cx, cy);
      cy = cy.next_sibling();
    }
  }
  return elements > 0;
}

}  // namespace realistic
