// Arbitrary bytes into CAmGlobalConfig::FromXML, then print, parse the printed text into a fresh
// tree and print again: the printed text always parses, and the two printings are equal.

#include <wx/mstream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/global_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvaPluginAm::CAmGlobalConfig config;
  wxMemoryInputStream in(data, size);
  config.FromXML(in, nullptr);
  const wxString first = config.toString(false);

  QvaPluginAm::CAmGlobalConfig again;
  if (!again.FromXML(first, nullptr)) {
    std::fprintf(stderr, "printed text does not parse:\n%s\n",
                 static_cast<const char*>(first.utf8_str()));
    std::abort();
  }
  const wxString second = again.toString(false);
  if (second != first) {
    std::fprintf(stderr, "printings differ:\n%s\n----\n%s\n",
                 static_cast<const char*>(first.utf8_str()),
                 static_cast<const char*>(second.utf8_str()));
    std::abort();
  }
  return 0;
}
