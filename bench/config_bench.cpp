// Reading the global configuration file "amgblcfg.xml" of about 11 MB as start-up reads it, beside
// pugixml parsing the same file. The document is realistic (bench/realistic_docs.h: tens of
// thousands of "SuspiciousObject" elements, thousands of "Driver" elements, attributes shuffled
// and some absent, a third of the names and paths non-ASCII); the file is never printed.
//
//   BM_pugixml_file        pugi::xml_document::load_file of the file (read whole, parse in place)
//   BM_global_file_read    QvaPluginAm::load_global_config_timeout(): wxFileInputStream over the
//                          file, CAmGlobalConfig::FromXML(wxInputStream&), the time-out taken out
//   BM_pugixml             for comparison: pugixml parse and print of the document in memory
//   BM_framework_stream    for comparison: FromXML(wxInputStream&) then ToXML from memory
//
// Then the peak heap of the file read, measured in a child process, against the file's size.
// Every round is checked once before it is timed: the framework's printing keeps every attribute
// of the document, and the file read finds the document's time-out.

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "amInterface.h"
#include "config/global_config.h"
#include "qvam/global_config_file.h"
#include "ratio.h"
#include "realistic_docs.h"
#include "xml_anchor.h"

namespace {

using QvaPluginAm::CAmGlobalConfig;

constexpr int kDocumentTimeout = 30;  // realistic::global_config() sets it

// One read of the file as start-up does it: the time-out it found, or 0.
size_t global_file_round() {
  timeoutQvamCommandChannel = 0;
  QvaPluginAm::load_global_config_timeout();
  return timeoutQvamCommandChannel == kDocumentTimeout ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench_ratio::set_program(argv[0]);
  bench_ratio::print_method();
  const std::string doc = realistic::global_config();
  const std::string path(QvaPluginAm::global_config_path().utf8_str());
  // The file where start-up looks for it, in the private /var/opt of tests/hermetic.
  bench_ratio::require_hermetic();
  for (const char* dir : {"/var/opt/qv_agent", "/var/opt/qv_agent/am"}) mkdir(dir, 0755);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(doc.data(), 1, doc.size(), file) != doc.size() ||
      std::fclose(file) != 0)
    bench_ratio::setup_failed("cannot write %s", path.c_str());

  const std::string printing = framework_printing<CAmGlobalConfig>(doc);
  std::string why;
  if (!realistic::attributes_kept(doc, printing, &why))
    bench_ratio::setup_failed("the framework's printing loses the document's content: %s",
                              why.c_str());
  const size_t pugixml_children = pugixml_file_round(path.c_str());
  const size_t pugixml_size = pugixml_round(doc);
  if (pugixml_children == 0 || pugixml_size == 0)
    bench_ratio::setup_failed("pugixml does not parse the document");
  if (global_file_round() != 1)
    bench_ratio::setup_failed("the file read did not find the time-out %d", kDocumentTimeout);
  std::printf(
      "document %zu bytes (fingerprint %016" PRIx64 ", %zu non-ASCII bytes) in %s\n", doc.size(),
      realistic::fingerprint(doc),
      static_cast<size_t>(std::count_if(doc.begin(), doc.end(), [](char c) { return c & 0x80; })),
      path.c_str());

  register_round(
      "BM_pugixml_file", [&] { return pugixml_file_round(path.c_str()); }, pugixml_children,
      doc.size());
  register_round("BM_global_file_read", global_file_round, 1, doc.size());
  register_round(
      "BM_pugixml", [&] { return pugixml_round(doc); }, pugixml_size, doc.size(), 5);
  register_round(
      "BM_framework_stream", [&] { return framework_stream_round<CAmGlobalConfig>(doc); },
      printing.size(), doc.size(), 5);

  report_peak(
      "peak_heap_global_file_read", [] { return global_file_round() == 1; }, doc.size(), 3.0);
  print_peak(
      "pugixml load_file", [&] { return pugixml_file_round(path.c_str()) != 0; }, doc.size());

  return bench_ratio::main(argc, argv,
                           {{"BM_global_file_read", "BM_pugixml_file", 2.0, true},
                            {"BM_framework_stream", "BM_pugixml", 0.0, true}});
}
