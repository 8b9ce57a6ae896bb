// CAmVmConfig::FromXML over arbitrary bytes, both as the text of set_config (the bytes as UTF-8,
// empty when they are not) and as a byte stream (any encoding the document declares). Whatever
// tree comes out must print as a document that parses into a fresh tree printing the same text.

#include <wx/mstream.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/vm_config.h"

namespace {

void check_reprint(QvaPluginAm::CAmVmConfig& tree) {
  const wxString printed = tree.toString(false);
  QvaPluginAm::CAmVmConfig again;
  if (!again.FromXML(printed, nullptr)) {
    std::fprintf(stderr, "printed tree does not parse:\n%s\n", (const char*)printed.utf8_str());
    std::abort();
  }
  if (again.toString(false) != printed) {
    std::fprintf(stderr, "reprint differs:\n%s\n---\n%s\n", (const char*)printed.utf8_str(),
                 (const char*)again.toString(false).utf8_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    QvaPluginAm::CAmVmConfig tree;
    tree.FromXML(wxString::FromUTF8(reinterpret_cast<const char*>(data), size), nullptr);
    check_reprint(tree);
  }
  {
    QvaPluginAm::CAmVmConfig tree;
    wxMemoryInputStream in(data, size);
    tree.FromXML(in, nullptr);
    check_reprint(tree);
  }
  return 0;
}
