// Hostile documents against the XML object classes: entity expansion, external entities, deep
// nesting, huge values, invalid UTF-8.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <wx/mstream.h>
#include <wx/stream.h>

#include <cstdio>
#include <string>

#include "capture.h"
#include "config/global_config.h"
#include "qvacore/xmlobject.h"

using QvaPluginAm::CAmGlobalConfig;
using testing_support::LogCapture;

namespace {

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

// Goes through the stream overload so that invalid UTF-8 reaches the parser unchanged; a wxString
// would have to convert it first. The memory stream reads the caller's bytes in place, so they
// must live until the parse returns.
bool parse_bytes(QvaCore::XMLObject& object, const std::string& bytes) {
  wxMemoryInputStream in(bytes.data(), bytes.size());
  return object.FromXML(in, nullptr);
}

// A list whose elements are lists of the same kind: a schema that nests without end.
class CNode : public QvaCore::XMLObjectList {
  // Naming CNode as its own element type is what lets an N element hold further N elements to any
  // depth.
  QVA_XML_LIST(L"N", CNode)
  CNode() { Bind(L"v", &v, 0); }
  int v;
};

// The three roads into a tree, each given the same document.
struct Road {
  const char* name;
  bool (*parse)(QvaCore::XMLObject& object, const std::string& bytes);
};

const Road kRoads[] = {
    {"stream", parse_bytes},
    {"text",
     [](QvaCore::XMLObject& object, const std::string& bytes) {
       return object.FromXML(wxString::FromUTF8(bytes.data(), bytes.size()), nullptr);
     }},
    {"bytes",
     [](QvaCore::XMLObject& object, const std::string& bytes) {
       return object.FromXML(bytes.data(), bytes.size(), nullptr);
     }},
};

std::string billion_laughs() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE AmGlobalConfig [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">\n";
  }
  return doc +
         "]>\n<AmGlobalConfig hostName=\"&lol9;\" timeoutQvamCommandChannel=\"30\">&lol9;"
         "</AmGlobalConfig>";
}

// A document whose type declaration declares entities is refused whole, with a warning: the tree
// stays as it was (as after any text that does not parse), and no reference reaches a value as
// its literal text.
TEST(XmlHostile, ADoctypeThatDeclaresEntitiesIsRefusedWhole) {
  const std::string tail = "<AmGlobalConfig hostName=\"&e;\" timeoutQvamCommandChannel=\"30\"/>";
  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"billion laughs", billion_laughs()},
      {"one internal entity", "<!DOCTYPE AmGlobalConfig [<!ENTITY e \"ent\">]>" + tail},
      {"a parameter entity", "<!DOCTYPE AmGlobalConfig [<!ENTITY % p \"x\">]>" + tail},
      {"an external entity",
       "<!DOCTYPE AmGlobalConfig [<!ENTITY e SYSTEM \"/etc/hostname\">]>" + tail},
      {"among other declarations",
       "<!DOCTYPE AmGlobalConfig [<!ELEMENT AmGlobalConfig ANY><!ENTITY e \"ent\">]>" + tail},
  };
  for (const Road& road : kRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      CAmGlobalConfig config;
      config.hostName = wxT("before");
      LogCapture log;
      EXPECT_FALSE(road.parse(config, c.doc));
      EXPECT_EQ(config.hostName, wxT("before"));
      EXPECT_EQ(config.timeoutQvamCommandChannel, CAmGlobalConfig().timeoutQvamCommandChannel);
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].level, wxLOG_Warning);
      EXPECT_EQ(log.records()[0].text,
                "XML document refused: its document type declaration declares entities");
    }
  }
}

// A type declaration without entities changes nothing; a reference to one of XML's own entities
// is replaced as always.
TEST(XmlHostile, ADoctypeWithoutEntitiesIsTakenAsBefore) {
  const std::string tail =
      "<AmGlobalConfig hostName=\"a&amp;b&#x41;\" timeoutQvamCommandChannel=\"30\"/>";
  for (const std::string& doc :
       {"<!DOCTYPE AmGlobalConfig>" + tail,
        "<!DOCTYPE AmGlobalConfig [<!ELEMENT AmGlobalConfig ANY><!-- a comment -->]>" + tail}) {
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(road.name) + ", " + doc);
      CAmGlobalConfig config;
      LogCapture log;
      EXPECT_TRUE(road.parse(config, doc));
      EXPECT_EQ(config.hostName, wxT("a&bA"));
      EXPECT_EQ(config.timeoutQvamCommandChannel, 30);
      EXPECT_TRUE(log.records().empty());
    }
  }
}

TEST(XmlHostile, ExternalEntityNamingALocalFileIsNeverRead) {
  char path[] = "/tmp/xml_hostile_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "SECRET-7f3a", 11), 11);
  close(fd);
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path, IN_OPEN | IN_ACCESS), 0);

  const std::string doc = std::string("<!DOCTYPE AmGlobalConfig [<!ENTITY xxe SYSTEM \"file://") +
                          path +
                          "\">]><AmGlobalConfig hostName=\"&xxe;\" agentGUID=\"g\">&xxe;"
                          "<KiteSetting proxyHost=\"&xxe;\"/></AmGlobalConfig>";
  CAmGlobalConfig config;
  LogCapture log;
  EXPECT_FALSE(parse_bytes(config, doc));
  const std::string printed = utf8(config.toString(false));
  EXPECT_EQ(printed.find("SECRET"), std::string::npos);
  EXPECT_EQ(config.agentGUID, wxT(""));

  char events[512];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened or read";
  close(watch);
  unlink(path);
}

std::string nested(const std::string& outer_open, const std::string& open, const std::string& close,
                   const std::string& outer_close, int levels) {
  std::string doc = outer_open;
  // Reserves the final size at once, so that the loops do not reallocate a text of many megabytes
  // again and again.
  doc.reserve(doc.size() + levels * (open.size() + close.size()) + outer_close.size());
  for (int i = 0; i < levels; ++i) doc += open;
  for (int i = 0; i < levels; ++i) doc += close;
  return doc + outer_close;
}

TEST(XmlHostile, AMillionLevelsOfUnknownNestingAreSkipped) {
  const std::string doc = nested("<AmGlobalConfig timeoutQvamCommandChannel=\"7\">",
                                 "<KiteSetting>", "</KiteSetting>", "</AmGlobalConfig>", 1000000);
  CAmGlobalConfig config;
  ASSERT_TRUE(parse_bytes(config, doc));
  EXPECT_EQ(config.timeoutQvamCommandChannel, 7);
  // The expected text comes from a fresh configuration with only the timeout changed, so the
  // nested elements must leave no trace in the print.
  EXPECT_EQ(utf8(config.toString(false)), [] {
    CAmGlobalConfig expected;
    expected.timeoutQvamCommandChannel = 7;
    return utf8(expected.toString(false));
  }());

  // The same depth cut short: not well-formed, nothing taken over.
  CAmGlobalConfig truncated;
  // An opening tag has 13 characters and a closing tag 14, so the middle falls among the closing
  // tags: the full depth is reached and over 900,000 elements are still open when the text ends.
  ASSERT_FALSE(parse_bytes(truncated, doc.substr(0, doc.size() / 2)));
  // The value stands in the root's start tag, long before the cut, yet it must not reach the
  // object.
  EXPECT_EQ(truncated.timeoutQvamCommandChannel, 0);
}

TEST(XmlHostile, AMillionLevelsOfANestingSchemaParsePrintAndDestroy) {
  constexpr int kLevels = 1000000;
  const std::string doc = nested("", "<N v=\"1\">", "</N>", "", kLevels);
  auto root = std::make_unique<CNode>();
  ASSERT_TRUE(parse_bytes(*root, doc));
  // Starts at 1 for the root and adds one for each step down. The walk is a loop, since recursion
  // this deep could exhaust the stack.
  int depth = 1;
  for (const CNode* node = root.get(); !node->Children().IsEmpty(); ++depth)
    node = static_cast<const CNode*>(node->Children().GetFirst()->GetData());
  EXPECT_EQ(depth, kLevels);

  // Counts the bytes and discards them, so the print need not be held in memory.
  wxCountingOutputStream counted;
  ASSERT_TRUE(root->ToXML(counted, 0, false));
  EXPECT_GT(counted.GetLength(), static_cast<wxFileOffset>(doc.size()));
  root.reset();  // deleting the chain does not recurse a million times
}

TEST(XmlHostile, FiftyMegabyteAttributeIsTakenWhole) {
  // 50 << 20 is 52,428,800 characters.
  constexpr size_t kSize = 50u << 20;
  std::string doc = "<AmGlobalConfig hostName=\"";
  doc.append(kSize, 'h');
  doc += "\" tenantId=\"5\"/>";
  CAmGlobalConfig config;
  ASSERT_TRUE(parse_bytes(config, doc));
  EXPECT_EQ(config.hostName.length(), kSize);
  // tenantId follows the huge value, so 5 shows that parsing went on behind it.
  EXPECT_EQ(config.tenantId, 5);
  CAmGlobalConfig plain;
  plain.tenantId = 5;
  // The two configurations differ only in hostName, and the letter h needs no escape, so the
  // lengths must differ by exactly kSize. This avoids comparing two huge texts.
  wxCountingOutputStream counted_plain, counted;
  ASSERT_TRUE(plain.ToXML(counted_plain, 0, false));
  ASSERT_TRUE(config.ToXML(counted, 0, false));
  EXPECT_EQ(counted.GetLength(), counted_plain.GetLength() + static_cast<wxFileOffset>(kSize));
}

TEST(XmlHostile, InvalidUtf8IsRefusedWhereItStands) {
  // C3 lacks its continuation byte, FF and FE never occur in UTF-8, and 28 cannot follow E2. The
  // faults lie in three attribute values and one element name, with valid values between them.
  const std::string doc =
      "<AmGlobalConfig hostName=\"ok\xC3\" tenantName=\"fine\" agentGUID=\"\xFF\xFE\">"
      "<Kite\xFFSetting proxyHost=\"x\"/>"
      "<QuarantineSetting maxQuarantinedSpaceMB=\"12\" approvedSpywares=\"\xE2\x28\xA1\"/>"
      "</AmGlobalConfig>";
  CAmGlobalConfig config;
  ASSERT_TRUE(parse_bytes(config, doc));
  EXPECT_TRUE(config.hostName.empty());
  EXPECT_TRUE(config.agentGUID.empty());
  // This stands between two refused attributes of the same tag and is still taken.
  EXPECT_EQ(config.tenantName, wxT("fine"));
  // The damaged element name does not match KiteSetting, so its valid proxyHost goes nowhere.
  EXPECT_TRUE(config.kite.proxyHost.empty());
  EXPECT_EQ(config.quarantine.maxQuarantinedSpaceMB, 12);
  // What was taken prints as valid UTF-8 and parses again to the same text.
  const wxString printed = config.toString(false);
  ASSERT_FALSE(printed.empty());
  CAmGlobalConfig again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  EXPECT_EQ(utf8(again.toString(false)), utf8(printed));
}

}  // namespace
