// CAmVmConfig over arbitrary bytes on the road of Lua set_config: FromXML(const char*, size_t)
// and toUTF8. The oracles:
//   - the bytes are taken only when they are strict UTF-8 (checked here from the rule); otherwise
//     the parse says false and the tree stays at its defaults;
//   - strict UTF-8 is taken exactly as the wide-string road takes the same characters: the same
//     result and an equal tree, and toUTF8 gives the bytes of toString, whatever size it is told
//     to expect;
//   - the printed text is a well-formed document, parses again on the byte road into a tree equal
//     to the first and prints the same bytes again.
// The byte-stream road (any encoding a document declares) has the same round trip.

#include <wx/mstream.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/vm_config.h"
#include "xml_oracle.h"

namespace {

using QvaPluginAm::CAmVmConfig;

[[noreturn]] void fail(const char* what, const std::string& detail, std::string_view input) {
  std::fprintf(stderr, "vm_config_fuzz: %s\n%s\n--- input (%zu bytes)\n%.*s\n", what,
               detail.c_str(), input.size(), static_cast<int>(input.size()), input.data());
  std::abort();
}

std::string utf8_of(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// The printing of `tree` is well-formed, parses on the byte road into an equal tree, and prints
// the same bytes again.
void check_round_trip(CAmVmConfig& tree, const std::string& printed, std::string_view input) {
  std::string why;
  if (!fuzz_oracle::well_formed(printed, &why))
    fail("printed text not well-formed:", why + "\n" + printed, input);
  CAmVmConfig again;
  if (!again.FromXML(printed.data(), printed.size(), nullptr))
    fail("printed text does not parse:", printed, input);
  if (!fuzz_oracle::equal_trees(&tree, &again, &why))
    fail("the tree of the printed text differs:", why + "\n" + printed, input);
  const std::string reprinted = again.toUTF8(false, printed.size());
  if (reprinted != printed) fail("reprint differs:", printed + "\n---\n" + reprinted, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string why;
  {
    CAmVmConfig tree;
    const bool taken = tree.FromXML(input.data(), input.size(), nullptr);
    const bool strict = fuzz_oracle::strict_utf8(input);
    if (!strict) {
      CAmVmConfig defaults;
      if (taken) fail("bytes that are not strict UTF-8 were taken", std::string(), input);
      if (!fuzz_oracle::equal_trees(&tree, &defaults, &why))
        fail("refused bytes changed the tree:", why, input);
    } else {
      CAmVmConfig wide;
      const bool wide_taken = wide.FromXML(wxString::FromUTF8(input.data(), input.size()), nullptr);
      if (taken != wide_taken)
        fail(taken ? "the byte road took what the wide road refused"
                   : "the byte road refused what the wide road took",
             std::string(), input);
      if (!fuzz_oracle::equal_trees(&tree, &wide, &why))
        fail("the byte road's tree differs from the wide road's:", why, input);
    }
    const std::string expected = utf8_of(tree.toString(false));
    // In place (the size set-up expects, a size too small, none) and into blocks: the same bytes.
    for (size_t hint : {size + size / 8, size_t{0}, size_t{64}, expected.size()}) {
      const std::string printed = tree.toUTF8(false, hint);
      if (printed != expected)
        fail("toUTF8 differs from toString",
             "expected size " + std::to_string(hint) + ":\n" + expected + "\n---\n" + printed,
             input);
    }
    check_round_trip(tree, expected, input);
  }
  {
    CAmVmConfig tree;
    wxMemoryInputStream in(data, size);
    tree.FromXML(in, nullptr);
    check_round_trip(tree, tree.toUTF8(false), input);
  }
  return 0;
}
