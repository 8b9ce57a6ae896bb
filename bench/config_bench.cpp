// Parsing and printing a generated global configuration of about 10 MB (tens of thousands of
// "SuspiciousObject" and "Driver" elements) through the XML object classes, beside pugixml alone
// parsing and printing the same document. Also prints the peak heap of one parse and print
// through the framework relative to the document's size.
//
//   BM_pugixml           pugixml: load_buffer, then save to a counting writer
//   BM_framework_stream  CAmGlobalConfig::FromXML(wxInputStream&) then ToXML(wxOutputStream&)
//                        to a counting stream: the road of the global configuration file
//   BM_framework_bytes   FromXML(const char*, size_t) then toUTF8(false): the byte road that
//                        set_config takes
//   BM_framework_string  FromXML(wxString) then toString(false), with a wide input and output
//                        (4 bytes per character in this wx build)

#include <malloc.h>
#include <wx/mstream.h>
#include <wx/stream.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "config/global_config.h"
#include "ratio.h"
#include "xml_anchor.h"

// ---- Heap accounting: operator new and pugixml's allocations, while `counting` is set ----

namespace {
bool counting = false;
int64_t heap_now = 0;
int64_t heap_peak = 0;

// Not inlined into the replaced operators, where the compiler would see free() meet new.
__attribute__((noinline)) void* counted_alloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p && counting) {
    heap_now += static_cast<int64_t>(malloc_usable_size(p));
    heap_peak = std::max(heap_peak, heap_now);
  }
  return p;
}

__attribute__((noinline)) void counted_free(void* p) {
  if (p && counting) heap_now -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using QvaPluginAm::CAmGlobalConfig;

constexpr int kSuspiciousObjects = 40000;
constexpr int kDrivers = 20000;

// The document in exactly the framework's printed form, so that a parse and print gives the
// same bytes back (checked once before the measurements).
std::string make_document() {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  char line[1024];
  CAmGlobalConfig defaults;
  // The root and the fixed children as the framework prints them, with a few values set.
  defaults.timeoutQvamCommandChannel = 30;
  defaults.agentGUID = wxT("6f1c2a9e-4b7d-4e0a-9c3f-2d8b5a7e1f00");
  defaults.hostName = wxT("build-host-01.example.internal");
  defaults.tenantName = wxT("Example Tenant");
  defaults.kite.smartScanServers = wxT("https://scan1.example.net:5274,https://scan2.example.net");
  defaults.blp.enabled = true;
  const std::string skeleton(defaults.toString(false).utf8_str());
  const std::string so_open = "  <SuspiciousObjects/>\n";
  const std::string drv_open = "    <Drivers/>\n";
  const size_t so_at = skeleton.find(so_open);
  const size_t drv_at = skeleton.find(drv_open);
  if (so_at == std::string::npos || drv_at == std::string::npos) std::abort();

  doc = skeleton.substr(0, so_at);
  doc += "  <SuspiciousObjects>\n";
  for (int i = 0; i < kSuspiciousObjects; ++i) {
    const unsigned h = 2654435761u * static_cast<unsigned>(i + 1);
    std::snprintf(
        line, sizeof line,
        "    <SuspiciousObject id=\"%d\" name=\"C:\\Users\\Public\\dl\\payload-%06d.exe\" "
        "ruleName=\"SO_FILE_SHA1_%06d\" filterCRC=\"%08x\" "
        "sha1=\"%08x%08x%08x%08x%08x\" detectedAction=\"%d\" sourceType=\"%d\" "
        "expireTime=\"%" PRId64 "\"/>\n",
        100000 + i, i, i, h, h, h ^ 0x5a5a5a5au, h * 3u, h * 7u, h * 11u, i % 4, i % 3,
        int64_t{1767225600000} + i);
    doc += line;
  }
  doc += "  </SuspiciousObjects>\n";
  doc += skeleton.substr(so_at + so_open.size(), drv_at - (so_at + so_open.size()));
  doc += "    <Drivers>\n";
  for (int i = 0; i < kDrivers; ++i) {
    std::snprintf(line, sizeof line,
                  "      <Driver name=\"qvfilter_%05d.ko\" enabled=\"%s\" threshold=\"%d\" "
                  "autoResetSecond=\"%d\"/>\n",
                  i, i % 5 ? "true" : "false", 100 + i % 50, 1200 + i % 600);
    doc += line;
  }
  doc += "    </Drivers>\n";
  doc += skeleton.substr(drv_at + drv_open.size());
  return doc;
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

// Peak heap of one call of `round` beyond what was allocated before it.
template <typename F>
double peak_ratio(F round) {
  heap_now = heap_peak = 0;
  counting = true;
  round();
  counting = false;
  return static_cast<double>(heap_peak) / static_cast<double>(document().size());
}

}  // namespace

int main(int argc, char** argv) {
  pugi::set_memory_management_functions(counted_alloc, counted_free);
  const std::string& doc = document();
  // The printed text must be the document itself.
  if (!prints_back<CAmGlobalConfig>(doc)) return 1;
  register_xml_rounds<CAmGlobalConfig>(document);
  std::printf("document %zu bytes: %d SuspiciousObject, %d Driver elements\n", doc.size(),
              kSuspiciousObjects, kDrivers);
  const double pugi_peak = peak_ratio([&] { pugixml_round(doc); });
  const double stream_peak = peak_ratio([&] { framework_stream_round<CAmGlobalConfig>(doc); });
  const double bytes_peak = peak_ratio([&] { framework_bytes_round<CAmGlobalConfig>(doc); });
  const wxString text = wxString::FromUTF8(doc.data(), doc.size());
  const double string_peak = peak_ratio([&] { framework_string_round<CAmGlobalConfig>(text); });
  std::printf(
      "peak heap / document size: pugixml %.2f, framework stream %.2f (target < 4) %s, "
      "framework bytes %.2f, framework wxString %.2f\n",
      pugi_peak, stream_peak, stream_peak < 4.0 ? "met" : "NOT MET", bytes_peak, string_peak);
  // The target is for the road of the global configuration file; the others are shown in the
  // table for comparison.
  return bench_ratio::main(argc, argv,
                           {{"BM_framework_stream", "BM_pugixml", 2.0, true},
                            {"BM_framework_bytes", "BM_pugixml", 2.0, true}});
}
