// The byte roads of the XML object classes: toUTF8 against the UTF-8 of toString, and
// FromXML(bytes) against FromXML(wxString) of the same characters.

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "config/vm_config.h"
#include "qvacore/xmlobject.h"

using QvaCore::XMLObject;
using QvaPluginAm::CAmGlobalConfig;
using QvaPluginAm::CAmVmConfig;

namespace {

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::string streamed(XMLObject& object, bool with_null) {
  wxMemoryOutputStream out;
  EXPECT_TRUE(object.ToXML(out, 0, with_null));
  std::string bytes(static_cast<size_t>(out.GetLength()), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

// Every printing of `object` gives the same bytes.
void expect_same_printings(XMLObject& object) {
  for (bool with_null : {false, true}) {
    SCOPED_TRACE(with_null ? "with null" : "without null");
    const wxString wide = object.toString(with_null);
    ASSERT_FALSE(wide.empty());
    const std::string bytes = object.toUTF8(with_null);
    EXPECT_EQ(bytes, utf8(wide));
    EXPECT_EQ(bytes, streamed(object, with_null));
    // An expected size only decides where the bytes are printed first.
    const size_t size = bytes.size();
    for (size_t expected : {size_t{1}, size - 1, size, size + 1, 2 * size, size / 2}) {
      SCOPED_TRACE(expected);
      EXPECT_EQ(object.toUTF8(with_null, expected), bytes);
    }
  }
}

// A value of `length` characters made of `piece` over and over.
wxString repeated(const wchar_t* piece, size_t length) {
  wxString out;
  while (out.length() < length) out += piece;
  return out.Left(length);
}

// A list whose elements are lists of the same kind.
class CNode : public QvaCore::XMLObjectList {
  QVA_XML_LIST(L"N", CNode)
  CNode() {
    Bind(L"v", &v);
    ++live;
  }
  ~CNode() override { --live; }
  wxString v;
  static int live;
};
int CNode::live = 0;

TEST(XmlUtf8, DefaultTreesPrintTheSameBytes) {
  CAmGlobalConfig global;
  expect_same_printings(global);
  CAmVmConfig vm;
  expect_same_printings(vm);
}

// Values with everything a printer converts: references, characters of every UTF-8 length,
// characters that XML cannot carry (left out), long runs across the printers' chunks and blocks.
TEST(XmlUtf8, FilledTreesPrintTheSameBytes) {
  const wxString values[] = {
      wxString(L"plain"),
      wxString(L"a&b<c>d\"e'f\tg\nh\ri"),
      wxString(L"\u00e9\u20ac\U0001F600 mixed \u00ff"),
      wxString(L"ctl\x01\x1f\x7f end"),
      wxString(L"bad\xd800\xdfff\xfffe\xffff\x110000 end", 18),
      wxString(L"nul\0inside", 10),
      repeated(L"abc&", 4096 * 3 + 5),        // a reference on every chunk boundary
      repeated(L"\U0001F600xyz\"", 70000),    // more than one block of output
      repeated(L"0123456789abcdef", 200000),  // long plain runs
  };
  CAmVmConfig vm;
  vm.tenantId = -17;
  vm.protectionLoss.version = values[1];
  int id = 0;
  for (const wxString& value : values) {
    auto* list = new QvaPluginAm::CAmScanDirectoryList();
    list->m_id = ++id;
    list->m_name = value;
    list->m_items = value;
    list->items = value;
    vm.scanDirectoryLists.AddChild(list);
    auto* cert = new QvaPluginAm::CAmExclusionCert();
    cert->cn = value;
    vm.certExclusion.exclusionCerts.AddChild(cert);
  }
  expect_same_printings(vm);

  // Deeper than the indentation grows, with a value at every level.
  CNode root;
  CNode* node = &root;
  for (int level = 0; level < 40; ++level) {
    node->v = values[level % 6];
    auto* next = static_cast<CNode*>(node->AppendNewElement());
    ASSERT_NE(next, nullptr);
    node = next;
  }
  expect_same_printings(root);
}

// Valid UTF-8 documents: the byte form takes what the wide form takes from the same characters,
// including characters that XML does not allow and foreign or broken documents.
TEST(XmlUtf8, BytesParseAsTheSameCharactersDo) {
  const std::string documents[] = {
      "<AmSecurityConfig tenantId='5'><ScanFileLists><ScanFileList id='1' name='f' "
      "items='${HOME}/a,/b'/><ScanFileList id='2'/></ScanFileLists></AmSecurityConfig>",
      "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><AmSecurityConfig tenantId='6'/>",
      "<AmSecurityConfig tenantId='7'><ProtectionLoss version='\xEF\xBF\xBE' "
      "configID='\xC3\xA9\xF0\x9F\x98\x80&amp;&#x1F600;&#10;'/></AmSecurityConfig>",
      "<AmSecurityConfig tenantId='8'><Prot\xEF\xBF\xBFLoss version='x'/>"
      "<ProtectionLoss version='ctl\x01'/></AmSecurityConfig>",
      "<AmSecurityConfig tenantId='9' \xEF\xBF\xBE='1' asyncFeedbackEnabled='true'/>",
      "<Other tenantId='1'/>",
      "<AmSecurityConfig tenantId='1'>",
      "<AmSecurityConfig/><AmSecurityConfig/>",
      "",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    CAmVmConfig from_bytes, from_wide;
    const wxString wide = wxString::FromUTF8(doc.data(), doc.size());
    ASSERT_EQ(wide.empty(), doc.empty());
    EXPECT_EQ(from_bytes.FromXML(doc.data(), doc.size(), nullptr),
              from_wide.FromXML(wide, nullptr));
    EXPECT_EQ(from_bytes.toUTF8(true), from_wide.toUTF8(true));
    EXPECT_EQ(from_bytes.toUTF8(false), utf8(from_wide.toString(false)));
  }
  // The root name argument works as in the other forms.
  const std::string other = "<Other tenantId='3'/>";
  CAmVmConfig named;
  EXPECT_TRUE(named.FromXML(other.data(), other.size(), "Other"));
  EXPECT_EQ(named.tenantId, 3);
}

// Zero bytes and C0 controls, raw or as references, in values, text and names: both forms give
// the result written here on every build of wxWidgets (the wide form hands the parser the bytes
// a byte document has). A raw zero byte makes the document malformed, or ends it after the root
// element; a control makes the value holding it not convert, and a name holding it malformed.
TEST(XmlUtf8, ZeroBytesAndControlsGiveOneResultOnBothForms) {
  using namespace std::string_literals;
  const struct {
    std::string doc;
    bool taken;
    int tenant;           // tenantId afterwards
    const char* version;  // ProtectionLoss's version afterwards ("": its default)
  } rows[] = {
      {"<AmSecurityConfig tenantId='5'><ProtectionLoss version='a\0b'/></AmSecurityConfig>"s, false,
       0, ""},
      {"<AmSecurityConfig tenantId='5'>\0<ProtectionLoss version='v'/></AmSecurityConfig>"s, false,
       0, ""},
      {"<AmSecurityConfig tenantId='5' ip='\0'/>"s, false, 0, ""},
      {"<AmSecurityConfig tenantId='5'><ProtectionLoss version='v'/></AmSecurityConfig>\0"s, true,
       5, "v"},
      {"<AmSecurityConfig tenantId='5'><ProtectionLoss version='a\x1C'/></AmSecurityConfig>", true,
       5, ""},
      {"<AmSecurityConfig tenantId='5'><ProtectionLoss version='a&#x1C;'/></AmSecurityConfig>",
       true, 5, ""},
      {"<AmSecurityConfig tenantId='5'>\x1C<ProtectionLoss version='v'/></AmSecurityConfig>", true,
       5, "v"},
      {"<AmSecurityConfig tenantId='5'><Prot\x1CLoss version='v'/></AmSecurityConfig>", false, 0,
       ""},
      {"<AmSecurityConfig tenantId='5' a\x01='1'/>", false, 0, ""},
      {"<AmSecurityConfig tenantId='5'/>\0<AmSecurityConfig/>"s, true, 5, ""},
      {"<AmSecurityConfig tenantId='5'><ProtectionLoss version='a\x7F'/></AmSecurityConfig>", true,
       5, "a\x7F"},  // DEL is no C0 control: a character of XML
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.doc));
    CAmVmConfig from_bytes, from_wide;
    const wxString wide = wxString::FromUTF8(row.doc.data(), row.doc.size());
    ASSERT_EQ(wide.length(), row.doc.size());
    EXPECT_EQ(from_bytes.FromXML(row.doc.data(), row.doc.size(), nullptr), row.taken);
    EXPECT_EQ(from_wide.FromXML(wide, nullptr), row.taken);
    for (CAmVmConfig* config : {&from_bytes, &from_wide}) {
      EXPECT_EQ(config->tenantId, row.tenant);
      EXPECT_EQ(utf8(config->protectionLoss.version), row.version);
    }
    EXPECT_EQ(from_bytes.toUTF8(true), from_wide.toUTF8(true));
  }
}

// Text that is not strict UTF-8 anywhere is refused whole, as if it were the empty text (the
// stream form refuses only the values that hold such bytes).
TEST(XmlUtf8, TextThatIsNotStrictUtf8IsRefusedWhole) {
  const char* const bad[] = {
      "\xFF",              // never a byte of UTF-8
      "\x80",              // a continuation alone
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // a lead byte beyond U+10FFFF
      "\xE2\x82",          // cut short
  };
  for (const char* bytes : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    const std::string doc =
        std::string("<AmSecurityConfig tenantId='5'><ProtectionLoss version='") + bytes +
        "'/></AmSecurityConfig>";
    CAmVmConfig config;
    EXPECT_FALSE(config.FromXML(doc.data(), doc.size(), nullptr));
    EXPECT_EQ(config.tenantId, 0);
    CAmVmConfig fresh;
    EXPECT_EQ(config.toUTF8(false), fresh.toUTF8(false));

    wxMemoryInputStream in(doc.data(), doc.size());
    CAmVmConfig streamed_config;
    EXPECT_TRUE(streamed_config.FromXML(in, nullptr));
    EXPECT_EQ(streamed_config.tenantId, 5);
  }
  // The cut-short sequence at the very end of the text.
  const std::string cut = "<AmSecurityConfig tenantId='5'/>\xE2\x82";
  CAmVmConfig config;
  EXPECT_FALSE(config.FromXML(cut.data(), cut.size(), nullptr));
  EXPECT_FALSE(config.FromXML(nullptr, 0, nullptr));
  EXPECT_EQ(config.tenantId, 0);
}

// Elements made in a list's own storage and elements added from new live side by side, in
// order, and are all destroyed with the list.
TEST(XmlUtf8, ListsHoldElementsOfBothOrigins) {
  std::string doc = "<N>";
  for (int i = 0; i < 3000; ++i) doc += "<N v='" + std::to_string(i) + "'><N/></N>";
  doc += "</N>";
  {
    CNode root;
    ASSERT_TRUE(root.FromXML(doc.data(), doc.size(), nullptr));
    auto* added = new CNode();
    added->v = wxT("added");
    root.AddChild(added);
    static_cast<CNode*>(root.AppendNewElement())->v = wxT("appended");
    EXPECT_EQ(CNode::live, 1 + 2 * 3000 + 2);
    std::vector<std::string> values;
    for (XMLObject* element : root.Children())
      values.push_back(utf8(static_cast<CNode*>(element)->v));
    ASSERT_EQ(values.size(), 3002u);
    EXPECT_EQ(values[0], "0");
    EXPECT_EQ(values[2999], "2999");
    EXPECT_EQ(values[3000], "added");
    EXPECT_EQ(values[3001], "appended");
    root.SetToDefaults();
    EXPECT_TRUE(root.Children().IsEmpty());
    EXPECT_EQ(CNode::live, 1);
    ASSERT_TRUE(root.FromXML(doc.data(), doc.size(), nullptr));
    EXPECT_EQ(root.Children().GetCount(), 3000u);
  }
  EXPECT_EQ(CNode::live, 0);
}

}  // namespace
