// Lists filled from a stream build their elements on first use; the tree they give is the one the
// other roads give. Values at the edges of the text checks' sixteen-byte steps, on every road.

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

}  // namespace
