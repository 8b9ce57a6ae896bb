// Lists filled from a stream build their elements on first use; the tree they give is the one the
// other roads give. Values at the edges of the text checks' sixteen-byte steps, on every road.
// Text members of plain lists edited while their elements wait in the document: printing and
// building give what editing the built elements gives.

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>
#include <vector>

#include "qvacore/xmlobject.h"

using QvaCore::XMLObject;
using QvaCore::XMLObjectList;

namespace {

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::vector<std::string> events;  // hooks of the classes below, in order

class CLeaf : public XMLObject {
  QVA_XML_ELEMENT(L"Leaf")
  CLeaf() : XMLObject(false, true) {
    Bind(L"name", &name);
    Bind(L"weight", &weight, 1);
  }
  void EndElement() override { events.push_back("leaf " + utf8(name)); }
  wxString name;
  int weight;
};

class CLeaves : public XMLObjectList {
  QVA_XML_LIST(L"Leaves", CLeaf)
  CLeaves() : XMLObjectList(true, false) {}
  void EndElement() override { events.push_back("leaves"); }
};

// A list of lists.
class CBranch : public XMLObject {
  QVA_XML_ELEMENT(L"Branch")
  CBranch() : XMLObject(false, true) {
    Bind(L"id", &id, 0);
    AddChild(&leaves);
  }
  int id;
  CLeaves leaves;
};

class CBranches : public XMLObjectList {
  QVA_XML_LIST(L"Branches", CBranch)
  CBranches() : XMLObjectList(true, false) {}
};

class CTree : public XMLObject {
  QVA_XML_ELEMENT(L"Tree")
  CTree() : XMLObject(false, true) {
    Bind(L"age", &age, 0);
    AddChild(&leaves);
    AddChild(&branches);
  }
  int age;
  CLeaves leaves;
  CBranches branches;
};

constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Tree age=\"7\"><Leaves><Leaf name=\"a\"/><Other/><Leaf name=\"b\" weight=\"2\"/></Leaves>"
    "<Branches><Branch id=\"1\"><Leaves><Leaf name=\"c\"/></Leaves></Branch>"
    "<Branch id=\"2\"/></Branches></Tree>";

bool from_stream(XMLObject& object, const std::string& text) {
  wxMemoryInputStream in(text.data(), text.size());
  return object.FromXML(in, nullptr);
}

TEST(XmlDeferred, StreamTreePrintsAsTheByteTree) {
  CTree bytes, stream;
  ASSERT_TRUE(bytes.FromXML(kDocument, sizeof kDocument - 1, nullptr));
  ASSERT_TRUE(from_stream(stream, kDocument));
  EXPECT_EQ(stream.toUTF8(false), bytes.toUTF8(false));
  EXPECT_EQ(stream.toUTF8(true), bytes.toUTF8(true));
  ASSERT_EQ(stream.branches.Children().GetCount(), 2u);
  auto* first = static_cast<CBranch*>(stream.branches.Children().GetFirst()->GetData());
  EXPECT_EQ(first->leaves.Children().GetCount(), 1u);
}

TEST(XmlDeferred, ElementHooksRunAtFirstUseTheListsOwnInsideFromXml) {
  events.clear();
  CTree tree;
  ASSERT_TRUE(from_stream(tree, kDocument));
  EXPECT_EQ(events, std::vector<std::string>({"leaves"}));
  events.clear();
  EXPECT_EQ(tree.leaves.Children().GetCount(), 2u);
  EXPECT_EQ(events, std::vector<std::string>({"leaf a", "leaf b"}));
  events.clear();
  EXPECT_TRUE(tree.leaves.HasChildElements());  // built once only
  EXPECT_TRUE(events.empty());
}

TEST(XmlDeferred, ElementsHeldBeforeComeFirstAndAddedOnesAfter) {
  CTree tree;
  tree.leaves.AppendNewElement();
  ASSERT_TRUE(from_stream(tree, kDocument));
  tree.leaves.AddChild(new CLeaf());
  std::vector<std::string> names;
  for (XMLObject* leaf : tree.leaves.Children())
    names.push_back(utf8(static_cast<CLeaf*>(leaf)->name));
  EXPECT_EQ(names, std::vector<std::string>({"", "a", "b", ""}));
}

TEST(XmlDeferred, DroppedWithoutBuilding) {
  events.clear();
  {
    CTree tree;
    ASSERT_TRUE(from_stream(tree, kDocument));
    tree.branches.SetToDefaults();
    EXPECT_EQ(tree.branches.Children().GetCount(), 0u);
  }
  EXPECT_EQ(events, std::vector<std::string>({"leaves"}));
}

// A value of every length around the steps of sixteen bytes, with a multibyte character or a
// reference at every place near the step's end: each road takes it as written.
TEST(XmlDeferred, ValuesAroundTheStepsOfSixteenBytes) {
  const std::vector<std::string> inserts = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                            "&amp;",    "&#x1F600;",    "&#9;"};
  const std::vector<std::string> meant = {"\xC3\xA9", "\xE2\x82\xAC",     "\xF0\x9F\x98\x80",
                                          "&",        "\xF0\x9F\x98\x80", "\t"};
  for (size_t length = 13; length <= 35; ++length) {
    for (size_t i = 0; i < inserts.size(); ++i) {
      for (size_t at : {size_t{0}, length / 2, length - 1, length}) {
        std::string value(length, 'x');
        std::string expected = value;
        value.insert(at, inserts[i]);
        expected.insert(at, meant[i]);
        const std::string doc = "<Leaf name=\"" + value + "\"/>";
        CLeaf bytes, stream, wide;
        ASSERT_TRUE(bytes.FromXML(doc.data(), doc.size(), nullptr)) << doc;
        ASSERT_TRUE(from_stream(stream, doc));
        ASSERT_TRUE(wide.FromXML(wxString::FromUTF8(doc.data(), doc.size()), nullptr));
        EXPECT_EQ(utf8(bytes.name), expected) << doc;
        EXPECT_EQ(utf8(stream.name), expected) << doc;
        EXPECT_EQ(utf8(wide.name), expected) << doc;
      }
    }
  }
}

// References to what is no character of XML, at the same places: no road takes the value.
TEST(XmlDeferred, ReferencesToNoCharacterAroundTheSteps) {
  for (const char* reference :
       {"&#1;", "&#xD800;", "&#xFFFE;", "&#xFFFF;", "&#x110000;", "&#x4000000;"}) {
    for (size_t length : {size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
      for (size_t at : {size_t{0}, length - 1, length}) {
        std::string value(length, 'y');
        value.insert(at, reference);
        const std::string doc = "<Leaf name=\"" + value + "\"/>";
        CLeaf bytes, stream;
        bytes.FromXML(doc.data(), doc.size(), nullptr);
        from_stream(stream, doc);
        EXPECT_TRUE(bytes.name.empty()) << doc;
        EXPECT_TRUE(stream.name.empty()) << doc;
      }
    }
  }
}

// A plain list whose elements have a text registered twice (the second member keeps what the
// document gave) and one registered once.
class CPath : public XMLObject {
  QVA_XML_ELEMENT(L"Path")
  CPath() : XMLObject(false, false) {
    Bind(L"id", &id, 0);
    Bind(L"items", &items);
    Bind(L"items", &original);
    Bind(L"note", &note);
  }
  int id;
  wxString items, original, note;
};

class CPaths : public XMLObjectList {
  QVA_XML_PLAIN_LIST(L"Paths", CPath)
  CPaths() : XMLObjectList(true, false) {}
};

class CSite : public XMLObject {
  QVA_XML_ELEMENT(L"Site")
  CSite() : XMLObject(false, true) {
    AddChild(&leaves);
    AddChild(&paths);
  }
  CLeaves leaves;
  CPaths paths;
};

wxString* items_of(XMLObject& element) { return &static_cast<CPath&>(element).items; }
wxString* note_of(XMLObject& element) { return &static_cast<CPath&>(element).note; }

// Elements without the attribute, with it twice (the second refused: a reference to no
// character), with references, non-ASCII text, an element of another name between them.
constexpr char kSite[] =
    "<Site><Leaves><Leaf name=\"l\"/></Leaves><Paths>"
    "<Path id=\"1\" items=\"/a,${HOME}\"/>"
    "<Path id=\"2\"/>"
    "<Path items=\"x&amp;y\" id=\"3\" items=\"&#1;\" note=\"n\"/>"
    "<Other items=\"z\"/>"
    "<Path id=\"4\" items=\"donn\xC3\xA9"
    "es\" items=\"/b\"/>"
    "<Path id=\"5\" items=\"\"/>"
    "</Paths></Site>";

// "${HOME}" becomes "/root", and "+" is appended; an empty or absent text becomes "\x01<new>" (a
// character that printing leaves out, and one that it escapes); "/b" is left alone.
bool edit_text(std::string_view value, XMLObjectList::TextChanges* changes) {
  if (value == "/b") return false;
  if (value.empty()) {
    changes->Replace(0, 0, "\x01<new>");
    return true;
  }
  const size_t home = value.find("${HOME}");
  if (home != value.npos) changes->Replace(home, 7, "/root");
  changes->Replace(value.size(), 0, "+");
  return true;
}

// The value that edit_text's changes make, applied by hand; `changed` when it sets one.
std::string edited(std::string_view value, bool* changed) {
  *changed = value != "/b";
  if (!*changed) return std::string(value);
  if (value.empty()) return "\x01<new>";
  std::string out(value);
  const size_t home = out.find("${HOME}");
  if (home != out.npos) out.replace(home, 7, "/root");
  return out + "+";
}

// The same edit on the elements built.
void edit_built(CPaths& paths, wxString* (*member)(XMLObject&)) {
  for (XMLObject* element : paths.Children()) {
    wxString* text = member(*element);
    bool changed;
    const std::string out = edited(utf8(*text), &changed);
    if (!changed) continue;
    *text = wxString::FromUTF8(out.data(), out.size());
    element->SetAttributeNull(text, false);
  }
}

void expect_same_elements(CPaths& got, CPaths& expected) {
  ASSERT_EQ(got.Children().GetCount(), expected.Children().GetCount());
  auto* e = expected.Children().GetFirst();
  for (auto* g = got.Children().GetFirst(); g; g = g->GetNext(), e = e->GetNext()) {
    auto& a = *static_cast<CPath*>(g->GetData());
    auto& b = *static_cast<CPath*>(e->GetData());
    EXPECT_EQ(a.id, b.id);
    for (wxString CPath::*text : {&CPath::items, &CPath::original, &CPath::note}) {
      EXPECT_EQ(utf8(a.*text), utf8(b.*text)) << b.id;
      EXPECT_EQ(a.IsAttributeNull(&(a.*text)), b.IsAttributeNull(&(b.*text))) << b.id;
    }
  }
}

TEST(XmlDeferred, EditedWaitingTextsPrintAndBuildAsTheEditedElements) {
  CSite edited, built;
  ASSERT_TRUE(edited.FromXML(kSite, sizeof kSite - 1, nullptr));
  ASSERT_TRUE(built.FromXML(kSite, sizeof kSite - 1, nullptr));
  std::vector<std::string> seen;
  auto edit = [&seen](std::string_view value, XMLObjectList::TextChanges* changes) {
    seen.emplace_back(value);
    return edit_text(value, changes);
  };
  ASSERT_TRUE(edited.paths.EditWaitingTexts(items_of, edit));
  // As building takes them: the last value that converts, the default where none is given.
  EXPECT_EQ(seen, std::vector<std::string>({"/a,${HOME}", "", "x&y", "/b", ""}));
  edit_built(built.paths, items_of);
  for (bool with_null : {false, true}) {
    // Printed from the document (bytes) and from the elements (wide text).
    EXPECT_EQ(edited.toUTF8(with_null), built.toUTF8(with_null)) << with_null;
    EXPECT_EQ(utf8(edited.toString(with_null)), utf8(built.toString(with_null))) << with_null;
  }
  EXPECT_NE(built.toUTF8(false).find("items=\"x&amp;y+\""), std::string::npos);
  EXPECT_NE(built.toUTF8(false).find("items=\"/a,/root+\""), std::string::npos);
  expect_same_elements(edited.paths, built.paths);
}

// Changes that begin and end alike with what they replace keep only what differs, in whole
// characters: a character whose bytes begin alike is replaced whole.
TEST(XmlDeferred, ChangesThatKeepPartOfTheirStretchPrintWholeCharacters) {
  constexpr char kDoc[] =
      "<Site><Paths><Path id=\"1\" items=\"a\xEF\xBF\xBDz\"/>"
      "<Path id=\"2\" items=\"\xE2\x82\xAC\"/></Paths></Site>";
  // U+FFFD to U+FFFC (EF BF BD to EF BF BC: a lead byte that printing looks at closely), the euro
  // sign to the pound sign (E2 82 AC to C2 A3).
  auto edit = [](std::string_view value, XMLObjectList::TextChanges* changes) {
    changes->Replace(0, value.size(), value.size() == 5 ? "a\xEF\xBF\xBCz" : "\xC2\xA3");
    return true;
  };
  CSite site;
  ASSERT_TRUE(site.FromXML(kDoc, sizeof kDoc - 1, nullptr));
  ASSERT_TRUE(site.paths.EditWaitingTexts(items_of, edit));
  const std::string printed = site.toUTF8(false);
  EXPECT_NE(printed.find("items=\"a\xEF\xBF\xBCz\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("items=\"\xC2\xA3\""), std::string::npos) << printed;
  EXPECT_EQ(utf8(static_cast<CPath*>(site.paths.Children().GetFirst()->GetData())->items),
            "a\xEF\xBF\xBCz");
}

TEST(XmlDeferred, EditsOfWaitingTextsBuildOnEachOther) {
  CSite edited, built;
  ASSERT_TRUE(edited.FromXML(kSite, sizeof kSite - 1, nullptr));
  ASSERT_TRUE(built.FromXML(kSite, sizeof kSite - 1, nullptr));
  auto edit = [](std::string_view value, XMLObjectList::TextChanges* changes) {
    return edit_text(value, changes);
  };
  for (auto member : {items_of, note_of, items_of}) {
    ASSERT_TRUE(edited.paths.EditWaitingTexts(member, edit));
    edit_built(built.paths, member);
  }
  EXPECT_EQ(edited.toUTF8(true), built.toUTF8(true));
  expect_same_elements(edited.paths, built.paths);
}

TEST(XmlDeferred, OnlyWaitingElementsOfPlainListsAreEditedInTheirDocument) {
  auto edit = [](std::string_view value, XMLObjectList::TextChanges* changes) {
    return edit_text(value, changes);
  };
  CSite site;
  ASSERT_TRUE(site.FromXML(kSite, sizeof kSite - 1, nullptr));
  EXPECT_FALSE(site.paths.EditWaitingTexts([](XMLObject&) -> wxString* { return nullptr; }, edit));
  // A member that is bound to no attribute.
  static wxString outside;
  EXPECT_FALSE(site.paths.EditWaitingTexts([](XMLObject&) { return &outside; }, edit));
  // Changes out of order, overlapping or beyond the value leave it as it was.
  auto bad = [](std::string_view value, XMLObjectList::TextChanges* changes) {
    if (value.size() < 2) changes->Replace(value.size() + 1, 0, "!");
    if (value.size() >= 2) changes->Replace(1, 1, "!");
    if (value.size() % 2) changes->Replace(0, 1, "!");
    if (value.size() >= 2 && value.size() % 2 == 0) changes->Replace(1, value.size(), "!");
    return true;
  };
  const std::string printed = site.toUTF8(false);
  ASSERT_TRUE(site.paths.EditWaitingTexts(items_of, bad));
  EXPECT_EQ(site.toUTF8(false), printed);
  site.paths.Children();
  EXPECT_FALSE(site.paths.EditWaitingTexts(items_of, edit));  // built: nothing waits
  // A list with hooks of its own is built whenever its document is not a stream's.
  CTree stream;
  ASSERT_TRUE(from_stream(stream, kDocument));
  EXPECT_FALSE(stream.leaves.EditWaitingTexts(
      [](XMLObject& leaf) { return &static_cast<CLeaf&>(leaf).name; }, edit));
  EXPECT_EQ(stream.leaves.Children().GetCount(), 2u);
}

}  // namespace
