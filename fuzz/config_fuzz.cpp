// Arbitrary bytes into CAmGlobalConfig::FromXML, then print, parse the printed text into a fresh
// tree and print again: the printed text always parses, and the two printings are equal.
//
// The same bytes, when they are UTF-8, as the items text of a scan list: ExpandEnvVariable gives
// what the step-by-step expansion (expand_oracle.h) gives, on a Windows system and on another,
// from an environment whose values hold placeholders, commas, '$', '{' and '}'; in a document,
// expanded while its element waits there, it prints and builds as the element built first.

#include <wx/mstream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

[[noreturn]] void differ(const char* what, const std::string& got, const std::string& expected) {
  std::fprintf(stderr, "%s:\n%s\n----\n%s\n", what, got.c_str(), expected.c_str());
  std::abort();
}

// The items text in a document (characters that an attribute value cannot hold as they are
// written as references): expanded while its element waits, and built first, then expanded.
void check_in_document(const char* text, size_t size, const wxString& expected) {
  std::string doc = "<ScanDirectoryLists><ScanDirectoryList id=\"1\" items=\"";
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&' || c == '<' || c == '"' || c < 0x20)
      doc += "&#" + std::to_string(c) + ";";
    else
      doc += static_cast<char>(c);
  }
  doc += "\"/></ScanDirectoryLists>";
  QvaPluginAm::CAmScanDirectoryLists waiting, built;
  if (!waiting.FromXML(doc.data(), doc.size(), nullptr)) return;
  built.FromXML(doc.data(), doc.size(), nullptr);
  if (built.Children().IsEmpty()) return;
  auto* element =
      static_cast<QvaPluginAm::CAmScanDirectoryList*>(built.Children().GetFirst()->GetData());
  if (element->m_items != wxString::FromUTF8Unchecked(text, size)) return;  // not text of XML
  qvsp::ExpandEnvVariable(agent(), &waiting);
  qvsp::ExpandEnvVariable(agent(), &built);
  const std::string printed = waiting.toUTF8(false), built_printed = built.toUTF8(false);
  if (printed != built_printed) differ("printed from the document", printed, built_printed);
  auto* edited =
      static_cast<QvaPluginAm::CAmScanDirectoryList*>(waiting.Children().GetFirst()->GetData());
  if (edited->m_items != expected || edited->items != element->items)
    differ("built after the expansion", std::string(edited->m_items.utf8_str()),
           std::string(expected.utf8_str()));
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
    check_in_document(text, size, expected);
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
