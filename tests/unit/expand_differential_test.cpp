// ExpandEnvVariable against the step-by-step expansion written plainly (expand_oracle.h): the
// same text and the same marking of the attribute, for texts made to find where a one-pass
// expansion would differ from the steps (values that hold placeholders, commas, '$' or '{';
// pieces that hold other pieces; names that hold "${"), and for long lists.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/vm_config.h"
#include "config_push.h"
#include "expand_oracle.h"
#include "qvacore/dom.h"

namespace {

class ExpandDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    dom = QvaCore::CDom::CreateAgent();
    const char* const env[][2] = {
        {"A", "/a"},          {"B", "/b"},         {"HOME", "/root"},  {"NEST", "${B}"},
        {"PAIR", "${A}${A}"}, {"COMMA", "c,${A}"}, {"SELF", "SELF"},   {"DOLLAR", "$"},
        {"BRACE", "{B}"},     {"EMPTY", ""},       {"CLOSE", "}"},     {"PIECE", "${A}x"},
        {"X${A", "/xa"},      {"a", "/lower"},     {"\xc3\xa9", "/e"}, {"\xc3\x89", "/E"},
    };
    for (const auto& [name, value] : env)
      dom->EnvSet(wxString::FromUTF8(name), wxString::FromUTF8(value));
  }
  void TearDown() override { QvaCore::CDom::DestroyAgent(); }

  // Compares both expansions of `items`; returns the plug-in's text.
  std::string check(const std::string& items, bool windows) {
    dom->SetProtectingWindows(windows);
    const wxString text = wxString::FromUTF8(items.data(), items.size());
    bool changed = false;
    const wxString expected = expand_oracle::expand(dom, text, &changed);

    QvaPluginAm::CAmScanFileLists lists;
    auto* element = new QvaPluginAm::CAmScanFileList();
    element->m_items = text;
    element->SetAttributeNull(&element->m_items, true);
    lists.AddChild(element);
    // Lengths and positions that the UTF-8 build keeps for a string must not outlive its text.
    const size_t middle = text.length() / 2;
    EXPECT_EQ(element->m_items.Mid(middle), text.Mid(middle));
    qvsp::ExpandEnvVariable(dom, &lists);
    const std::string got(element->m_items.utf8_str());
    EXPECT_EQ(got, std::string(expected.utf8_str())) << "items: " << items;
    EXPECT_EQ(element->m_items.length(), expected.length()) << "items: " << items;
    EXPECT_EQ(element->m_items.Mid(middle), expected.Mid(middle)) << "items: " << items;
    EXPECT_EQ(element->IsAttributeNull(&element->m_items), !changed) << "items: " << items;
    check_in_document(items, expected);
    return got;
  }

  // The same text in a document, where its element waits until it is first used: expanded
  // there, it prints and builds as the element built and then expanded.
  void check_in_document(const std::string& items, const wxString& expected) {
    std::string escaped;
    for (const char c : items) {
      if (c == '&' || c == '<' || c == '"' || c == '\t')
        escaped += "&#" + std::to_string(static_cast<int>(c)) + ";";
      else
        escaped += c;
    }
    const std::string doc =
        "<ScanFileLists><ScanFileList id=\"1\" items=\"" + escaped + "\"/></ScanFileLists>";
    QvaPluginAm::CAmScanFileLists waiting, built;
    ASSERT_TRUE(waiting.FromXML(doc.data(), doc.size(), nullptr)) << doc;
    ASSERT_TRUE(built.FromXML(doc.data(), doc.size(), nullptr)) << doc;
    qvsp::ExpandEnvVariable(dom, &waiting);
    auto* element =
        static_cast<QvaCore::CIdNameItemsObject*>(built.Children().GetFirst()->GetData());
    element->m_items = expected;
    EXPECT_EQ(waiting.toUTF8(false), built.toUTF8(false)) << "items: " << items;
    auto* edited =
        static_cast<QvaCore::CIdNameItemsObject*>(waiting.Children().GetFirst()->GetData());
    EXPECT_EQ(std::string(edited->m_items.utf8_str()), std::string(expected.utf8_str()))
        << "items: " << items;
  }

  QvaCore::CDom* dom = nullptr;
};

TEST_F(ExpandDifferential, TextsWhereOnePassWouldDiffer) {
  // Nine pieces or more take the road of the automaton; fewer are replaced step by step.
  const std::string many =
      ",p1,p2,p3,p4,p5,p6,p7,p8,${A}/1,${A}/2,${A}/3,${A}/4,${A}/5,${A}/6,"
      "${A}/7,${A}/8,${A}/9";
  const char* const cases[] = {
      "${A}${NEST}",            // a value brings a placeholder that a later step replaces
      "${NEST}${B}",            //
      "${NEST},${B}",           // ... or that a later piece's replacement finds
      "${DOLLAR}{B}${B}",       // a value and the text after it make a placeholder
      "$${BRACE}${B}",          // the text before a value and the value make one
      "$${EMPTY}{B}${B}",       // an empty value lets the text around it make one
      "${X${A}/q,${A}",         // a name holding "${": its inside is another piece's text
      "${X${A},${A}",           //
      "${COMMA},${A}",          // a value holding a comma and a piece
      "${A},${A}x,x${A}y",      // pieces inside other pieces
      "${B}/x${A},x${A}",       // ... found through a "${" after the first
      "${A}${B},${B},${A}",     //
      "${A}/1,${A}/1,${A}/12",  // ... and repeated
      "${PIECE},${A}x",         // a value that is another piece
      "${A}${CLOSE}${B}",       //
      "${}${A},${\t}${B}",      // "${" that begins no placeholder
      "${SELF}${A},${EMPTY}x",  // a value equal to its name; an empty value
      "${a}/${A}",              // upper-cased on a Windows system
      "${\xc3\xa9}",            //
      "${A",                    //
      "",
  };
  for (const bool windows : {false, true}) {
    for (const char* items : cases) {
      SCOPED_TRACE(items);
      check(items, windows);
      check(items + many, windows);
      check(many + "," + items, windows);
    }
  }
}

// Random texts of placeholders, commas and parts of placeholders; long lists among them, with
// pieces repeated, so that both roads of the replacement and both of the pieces are taken.
TEST_F(ExpandDifferential, RandomTexts) {
  const std::vector<std::string> parts = {
      "${A}",     "${B}",     "${a}",     "${NEST}",  "${PAIR}", "${COMMA}", "${SELF}", "${DOLLAR}",
      "${BRACE}", "${EMPTY}", "${CLOSE}", "${PIECE}", "${NOPE}", "${X${A}",  "${HOME}", "${",
      "}",        "$",        "{",        "{B}",      "$$",      ",",        ",",       ",",
      "A",        "x",        "/",        "\t",       "\xc3\xa9"};
  std::mt19937 random(20261231);
  for (int round = 0; round < 6000; ++round) {
    const bool long_list = round % 4 == 0;
    const int count =
        long_list ? 30 + static_cast<int>(random() % 90) : static_cast<int>(random() % 16);
    std::string items;
    std::vector<std::string> earlier;
    for (int i = 0; i < count; ++i) {
      if (!earlier.empty() && random() % 5 == 0) {
        items += earlier[random() % earlier.size()];
        continue;
      }
      std::string part = parts[random() % parts.size()];
      if (long_list && random() % 3 == 0) part += "/" + std::to_string(random() % 50) + ",";
      earlier.push_back(part);
      items += part;
    }
    check(items, round % 7 == 0);
    if (HasFailure()) break;
  }
}

// A long list of the usual kind, which takes the one-pass roads throughout.
TEST_F(ExpandDifferential, LongListOfTheUsualKind) {
  std::string items;
  for (int i = 0; i < 3000; ++i) {
    if (i) items += ',';
    items += (i % 3 ? "${HOME}/files/" : "${A}/dirs/") + std::to_string(i % 1000);
    if (i % 7 == 0) items += "/${NOPE}";
  }
  const std::string got = check(items, false);
  EXPECT_EQ(got.find("${HOME}"), std::string::npos);
  EXPECT_EQ(got.substr(0, 32), "/a/dirs/0/${NOPE},/root/files/1,");
}

}  // namespace
