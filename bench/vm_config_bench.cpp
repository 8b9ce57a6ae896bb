// Parsing and printing a generated machine configuration "AmSecurityConfig" of about 5 MB (a
// thousand "AntiMalware" elements, thousands of scan list entries) through the configuration
// classes, beside pugixml alone parsing and printing the same document.
//
//   BM_pugixml           pugixml: load_buffer, then save to a counting writer
//   BM_framework_stream  CAmVmConfig::FromXML(wxInputStream&) then ToXML(wxOutputStream&) to a
//                        counting stream
//   BM_framework_bytes   FromXML(const char*, size_t) then toUTF8(false): what set_config does
//                        with the text, without the expansion and the exchange (those are in
//                        config_push_bench)
//   BM_framework_string  for comparison: FromXML(wxString) then toString(false), on a wide text
//                        (4 bytes per character in this wx build)

#include <wx/mstream.h>
#include <wx/stream.h>

#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>

#include "config/vm_config.h"
#include "ratio.h"
#include "xml_anchor.h"

namespace {

using namespace QvaPluginAm;

constexpr int kConfigs = 1000;
constexpr int kFileLists = 5000;
constexpr int kDirectoryLists = 5000;
constexpr int kExtLists = 1000;
constexpr int kAssignments = 1000;
constexpr int kCachePolicies = 500;
constexpr int kCmdLineExceptions = 1000;
constexpr int kCerts = 1000;

wxString paths(const char* stem, int i, int count) {
  wxString out;
  for (int k = 0; k < count; ++k) {
    if (k) out += ",";
    out += wxString::Format("${HOME}/%s/%05d/part-%d", stem, i, k);
  }
  return out;
}

// The document as the classes print it, so that parsing and printing gives the same bytes.
std::string make_document() {
  CAmVmConfig tree;
  tree.tenantId = 4711;
  tree.asyncFeedbackEnabled = true;
  for (int i = 0; i < kConfigs; ++i) {
    auto* config = new CAmConfig();
    config->m_id = 100 + i;
    config->m_name = wxString::Format("Policy %04d for build hosts", i);
    config->filesToScan = i % 3;
    config->scanFileExtList = 10 + i % kExtLists;
    config->scanDirList = 20 + i % kDirectoryLists;
    config->excludedScanFileList = 30 + i % kFileLists;
    config->scanCompressed = i % 2;
    config->scanCompressedLayer = i % 6;
    config->cpuUsage = i % 100;
    config->detectionLevel = i % 4;
    config->pmsPreventionLevel = i % 3;
    config->processMemoryScan = i % 5;
    tree.antiMalwares.AddChild(config);
  }
  for (int i = 0; i < kAssignments; ++i) {
    auto* assignment = new CAmAssignment();
    assignment->antiMalwareId = 100 + i;
    assignment->antiMalwareType = i % 3;
    assignment->antiMalwareRealTimeScheduleId = i % 7;
    tree.assignments.AddChild(assignment);
  }
  for (int i = 0; i < kFileLists; ++i) {
    auto* list = new CAmScanFileList();
    list->m_id = i;
    list->m_name = wxString::Format("files %d", i);
    list->m_items = paths("files", i, 6);
    tree.scanFileLists.AddChild(list);
  }
  for (int i = 0; i < kExtLists; ++i) {
    auto* list = new CAmScanFileExtList();
    list->m_id = i;
    list->m_name = wxString::Format("extensions %d", i);
    list->m_items = "exe,dll,so,ko,sh,py,js,jar,war,zip,7z,rar";
    tree.scanFileExtLists.AddChild(list);
  }
  for (int i = 0; i < kDirectoryLists; ++i) {
    auto* list = new CAmScanDirectoryList();
    list->m_id = i;
    list->m_name = wxString::Format("directories %d", i);
    list->m_items = paths("dirs", i, 6);
    list->items = list->m_items;
    tree.scanDirectoryLists.AddChild(list);
  }
  for (int i = 0; i < kCachePolicies; ++i) {
    auto* policy = new CAmScanCachePolicy();
    policy->m_id = i;
    policy->m_name = wxString::Format("cache %d", i);
    policy->expiryTimeSecs = 3600 + i;
    policy->includes = "/usr,/opt";
    policy->excludes = "/proc,/sys";
    tree.scanCachePolicys.AddChild(policy);
  }
  for (int i = 0; i < kCmdLineExceptions; ++i) {
    auto* exception = new CCmdLineException();
    exception->subjectImg = wxString::Format("/usr/bin/tool%d", i);
    exception->cmd = wxString::Format("--job %d --quiet", i);
    tree.vigil.cmdLineExceptions.AddChild(exception);
  }
  for (int i = 0; i < kCerts; ++i) {
    auto* cert = new CAmExclusionCert();
    cert->sha1 = wxString::Format("%08x%08x%08x%08x%08x", i, i * 3, i * 7, i * 11, i * 13);
    cert->cn = wxString::Format("Example Signing CA %d", i);
    tree.certExclusion.exclusionCerts.AddChild(cert);
  }
  wxMemoryOutputStream out;
  if (!tree.ToXML(out, 0, false)) std::abort();
  std::string doc(static_cast<size_t>(out.GetLength()), '\0');
  out.CopyTo(doc.data(), doc.size());
  return doc;
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string& doc = document();
  // The printed text must be the document itself.
  if (!prints_back<CAmVmConfig>(doc)) return 1;
  register_xml_rounds<CAmVmConfig>(document);
  std::printf(
      "document %zu bytes: %d AntiMalware, %d ScanFileList, %d ScanDirectoryList, "
      "%d ScanFileExtList elements\n",
      doc.size(), kConfigs, kFileLists, kDirectoryLists, kExtLists);
  // The wide road is shown in the table for comparison; nothing takes it on a large text now.
  return bench_ratio::main(argc, argv,
                           {{"BM_framework_stream", "BM_pugixml", 2.0, true},
                            {"BM_framework_bytes", "BM_pugixml", 2.0, true}});
}
