// Arbitrary bytes into CAmGlobalConfig::FromXML, then print, parse the printed text into a fresh
// tree and print again: the printed text always parses, and the two printings are equal.
//
// The same bytes, when they are UTF-8, as the items text of a scan list: ExpandEnvVariable gives
// what the step-by-step expansion (expand_oracle.h) gives, on a Windows system and on another,
// from an environment whose values hold placeholders, commas, '$', '{' and '}'.

#include <wx/mstream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../tests/support/expand_oracle.h"
#include "config/global_config.h"
#include "config/vm_config.h"
#include "config_push.h"
#include "qvacore/dom.h"
#include "qvam/utf8.h"

namespace {

QvaCore::CDom* agent() {
  static QvaCore::CDom* dom = [] {
    QvaCore::CDom* made = QvaCore::CDom::CreateAgent();
    const char* const env[][2] = {
        {"A", "/a"},         {"B", "/b"},      {"NEST", "${B}"},   {"PAIR", "${A}${A}"},
        {"COMMA", "c,${A}"}, {"SELF", "SELF"}, {"DOLLAR", "$"},    {"BRACE", "{B}"},
        {"EMPTY", ""},       {"CLOSE", "}"},   {"PIECE", "${A}x"}, {"X${A", "/xa"},
        {"a", "/lower"},
    };
    for (const auto& [name, value] : env) made->EnvSet(name, value);
    return made;
  }();
  return dom;
}

void check_expansion(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  if (!qvam::is_utf8(text, size)) return;
  const wxString items = wxString::FromUTF8Unchecked(text, size);
  for (const bool windows : {false, true}) {
    agent()->SetProtectingWindows(windows);
    bool changed = false;
    const wxString expected = expand_oracle::expand(agent(), items, &changed);
    QvaPluginAm::CAmScanDirectoryLists lists;
    auto* element = new QvaPluginAm::CAmScanDirectoryList();
    element->m_items = items;
    element->SetAttributeNull(&element->m_items, true);
    lists.AddChild(element);
    qvsp::ExpandEnvVariable(agent(), &lists);
    if (element->m_items != expected || element->IsAttributeNull(&element->m_items) == changed) {
      std::fprintf(stderr, "expansions differ (windows %d):\n%s\n----\n%s\n----\n%s\n", windows,
                   static_cast<const char*>(items.utf8_str()),
                   static_cast<const char*>(element->m_items.utf8_str()),
                   static_cast<const char*>(expected.utf8_str()));
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_expansion(data, size);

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
