// The policy objects of a protected machine's configuration: their element names, attributes and
// defaults, the lists that hold them, and the two "items" of "ScanDirectoryList".

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/policy.h"
#include "config/vm_config.h"

namespace {

using QvaCore::XMLObject;
using QvaCore::XMLObjectList;
using namespace QvaPluginAm;

// Returns an owned copy, because the buffer from utf8_str() is a temporary that ends with the
// statement. The conversion is explicit, so names and texts compare as UTF-8 whatever the locale.
// A wide literal or attribute name converts to wxString on the way in.
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

// Each attribute in registration order as name=value: flags true/false, integers in decimal
// (long integers with a trailing L), texts quoted.
std::vector<std::string> attributes(XMLObject& object) {
  std::vector<std::string> out;
  // The callback captures nothing; the result vector travels through the user pointer and is cast
  // back inside. Entries are appended as the enumeration reports them, so the output also pins the
  // registration order, and two attributes with the same name give two entries.
  object.EnumAttributes(
      [](XMLObject*, const wchar_t* name, XMLObject::AttributeType type, void* value, void* user) {
        std::string entry = utf8(name) + "=";
        // The value pointer carries no type of its own, so the reported type alone decides the
        // cast. It has to match the member's real type, or the wrong number of bytes is read.
        switch (type) {
          case XMLObject::AttributeType::Flag:
            entry += *static_cast<bool*>(value) ? "true" : "false";
            break;
          case XMLObject::AttributeType::Integer:
            entry += std::to_string(*static_cast<int*>(value));
            break;
          case XMLObject::AttributeType::LongInteger:
            // The suffix makes the type part of the comparison: a zero prints as "0" for an
            // Integer but as "0L" for a LongInteger. No row of kElements has the suffix, so a
            // field widened to long long fails its row.
            entry += std::to_string(*static_cast<long long*>(value)) + "L";
            break;
          case XMLObject::AttributeType::Text:
            entry += "\"" + utf8(*static_cast<wxString*>(value)) + "\"";
            break;
        }
        static_cast<std::vector<std::string>*>(user)->push_back(entry);
        return true;
      },
      &out);
  return out;
}

// Gives every attribute a value other than its default.
void disturb(XMLObject& object) {
  // The pointers lead to the object's own members, so writing through them changes the object
  // itself. The chosen values work because no default in kElements is 7 or "x"; a new attribute
  // with such a default would need another value here.
  object.EnumAttributes(
      [](XMLObject*, const wchar_t*, XMLObject::AttributeType type, void* value, void*) {
        switch (type) {
          // Inverting, rather than setting true, also covers flags that start out true, such as
          // processMemoryScan.
          case XMLObject::AttributeType::Flag:
            *static_cast<bool*>(value) = !*static_cast<bool*>(value);
            break;
          case XMLObject::AttributeType::Integer:
            *static_cast<int*>(value) = 7;
            break;
          case XMLObject::AttributeType::LongInteger:
            *static_cast<long long*>(value) = 7;
            break;
          case XMLObject::AttributeType::Text:
            *static_cast<wxString*>(value) = "x";
            break;
        }
        return true;
      },
      nullptr);
}

// One row for each element class. The expected list is compared as a whole, so a missing, extra,
// renamed or reordered attribute fails the row.
struct ElementCase {
  const char* element;
  // A factory instead of an object: the table is built once, and the test gets a fresh instance
  // that nothing has changed yet.
  std::function<std::unique_ptr<XMLObject>()> make;
  std::vector<std::string> attributes;  // in registration order, with their defaults
};

template <typename T>
std::function<std::unique_ptr<XMLObject>()> maker() {
  // The unique_ptr<T> converts to a pointer to the base, so classes of different types fit in one
  // table. The caller owns the result.
  return [] { return std::make_unique<T>(); };
}

// Has to stay above kElements: namespace-scope objects that need run-time construction are
// initialised in the order of their definitions within a file, and the rows of that table read
// this vector.
const std::vector<std::string> kIdName = {"id=0", "name=\"\""};

// The left side is taken by value, so appending changes a copy and kIdName stays as it is for the
// next row. For example, kIdName plus {"items=\"\""} gives three entries: id, name, items.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Most defaults are zero, false or empty. The exceptions are scanCustomActionForAmsiScriptScan
// (1), processMemoryScan (true) and the ten detection and prevention levels at the end of
// AntiMalware (-1), where 0 would be a different value from the default. AntiMalwareAssignment is
// the one row without kIdName, as it registers neither id nor name.
const ElementCase kElements[] = {
    {"AntiMalware", maker<CAmConfig>(),
     kIdName + std::vector<std::string>{"filesToScan=0",
                                        "scanFileExtList=0",
                                        "scanNetworkDirectory=false",
                                        "scanFilesActivity=0",
                                        "scanCompressed=false",
                                        "scanCompressedSmaller=0",
                                        "scanCompressedNumberOfFiles=0",
                                        "scanCompressedLayer=0",
                                        "scanOle=false",
                                        "scanOleExploit=false",
                                        "scanOleLayer=0",
                                        "scanDirList=0",
                                        "excludedScanDirList=0",
                                        "excludedScanFileList=0",
                                        "excludedScanFileExtList=0",
                                        "excludedScanProcessFileList=0",
                                        "processWildcardExclusionEnabled=false",
                                        "scanAction=0",
                                        "scanCustomAction1=0",
                                        "scanCustomAction2=0",
                                        "unScannableFileAction=0",
                                        "scanCustomActionForVirus=0",
                                        "scanCustomActionForTrojan=0",
                                        "scanCustomActionForPacker=0",
                                        "scanCustomActionForSpyware=0",
                                        "scanCustomActionForGeneric=0",
                                        "scanCustomActionForNexaxPattern=0",
                                        "scanCustomActionForCookie=0",
                                        "scanCustomActionForOtherThreat=0",
                                        "enableSnarex=false",
                                        "enableSpywareScan=false",
                                        "cpuUsage=0",
                                        "cpuLimit=0",
                                        "scanCustomActionForBoloLevel1=0",
                                        "scanCustomActionForBoloLevel2=0",
                                        "scanCustomActionForBoloLevel3=0",
                                        "scanCustomActionForBoloLevel4=0",
                                        "enableBoloDetection=false",
                                        "boloDetectionLevel=0",
                                        "correlativeScan=false",
                                        "suspiciousActivityDetection=false",
                                        "ransomwareDetection=false",
                                        "documentRecovery=false",
                                        "realtimeMemoryScan=false",
                                        "antiExploit=false",
                                        "suspiciousBehaviorEnabled=false",
                                        "quorixScanEnabled=false",
                                        "scanCustomActionForQuorix=0",
                                        "quorixBehaviorEnabled=false",
                                        "vigilUrgentDetectionEnabled=false",
                                        "lumoEnabled=false",
                                        "amsiScriptScanEnabled=false",
                                        "scanCustomActionForAmsiScriptScan=1",
                                        "amsiFileScanEnabled=false",
                                        "scanCustomActionForBehaviorMonitor=0",
                                        "lumoReportEnabled=false",
                                        "normalObjectEnabled=false",
                                        "greyDetectionEnabled=false",
                                        "greyProtectionEnabled=false",
                                        "forceGreyProtectionEnabled=false",
                                        "processMemoryScan=true",
                                        "processMemoryScanAction=0",
                                        "syncSensorSection=false",
                                        "asyncSensorSection=false",
                                        "nonCriticalThreatDetection=false",
                                        "nonCriticalAggressiveDetection=false",
                                        "detectionLevel=-1",
                                        "preventionLevel=-1",
                                        "mlDetectionLevel=-1",
                                        "mlPreventionLevel=-1",
                                        "bmDetectionLevel=-1",
                                        "bmPreventionLevel=-1",
                                        "amsiDetectionLevel=-1",
                                        "amsiPreventionLevel=-1",
                                        "pmsDetectionLevel=-1",
                                        "pmsPreventionLevel=-1"}},
    {"AntiMalwareAssignment",
     maker<CAmAssignment>(),
     {"antiMalwareId=0", "antiMalwareType=0", "antiMalwareRealTimePriority=0",
      "antiMalwareRealTimeScheduleId=0"}},
    // The library's id, name and items, then the list's own "items".
    {"ScanDirectoryList", maker<CAmScanDirectoryList>(),
     kIdName + std::vector<std::string>{"items=\"\"", "items=\"\""}},
    {"ScanFileExtList", maker<CAmScanFileExtList>(),
     kIdName + std::vector<std::string>{"items=\"\""}},
    {"ScanFileList", maker<CAmScanFileList>(), kIdName + std::vector<std::string>{"items=\"\""}},
    {"ScanCachePolicy", maker<CAmScanCachePolicy>(),
     kIdName + std::vector<std::string>{"useUSN=false", "expiryTimeSecs=0", "includes=\"\"",
                                        "excludes=\"\""}},
    {"ScanCachePolicyAssignment", maker<CAmScanCachePolicyAssignment>(),
     kIdName + std::vector<std::string>{"amScheduled=0", "amOnDemand=0", "im=0", "amRealTime=0"}},
};

// Compares each class twice with the same expected list: once as constructed and once after
// SetToDefaults. A default changed in only one of the two places, the member's initial value or
// the registration, fails one of the comparisons.
TEST(PolicyElements, NamesAttributesAndDefaults) {
  for (const ElementCase& c : kElements) {
    SCOPED_TRACE(c.element);
    std::unique_ptr<XMLObject> object = c.make();
    EXPECT_EQ(utf8(object->GetElementName()), c.element);
    // These elements carry all their data in attributes; the nesting is done by the list classes.
    EXPECT_FALSE(object->HasChildElements());
    // A fresh object holds the defaults without SetToDefaults; the registered defaults are the
    // same values.
    EXPECT_EQ(attributes(*object), c.attributes);
    // Without this step the second comparison would pass even if SetToDefaults did nothing, since
    // the object already holds its defaults.
    disturb(*object);
    object->SetToDefaults();
    EXPECT_EQ(attributes(*object), c.attributes);
  }
}

// Guards the size of the table itself. An attribute dropped from both the class and its row would
// still match there, but here the total would fall from 78 to 77. Adding an attribute means
// updating this number too.
TEST(PolicyElements, AntiMalwareHasItsSeventySixAttributesAfterIdAndName) {
  CAmConfig config;
  EXPECT_EQ(attributes(config).size(), 2u + 76u);
}

// One row for each list class: its own element name, the name of the elements it holds, and a
// factory.
struct ListCase {
  const char* list;
  const char* element;
  std::function<std::unique_ptr<XMLObjectList>()> make;
};

// Same scheme as maker, but typed as XMLObjectList so that the test can use the result as a list.
template <typename T>
std::function<std::unique_ptr<XMLObjectList>()> list_maker() {
  return [] { return std::make_unique<T>(); };
}

// Checks that the name a list announces for its children and the object it creates for them agree,
// since both are compared with the same string.
TEST(PolicyLists, NameTheirElementClass) {
  const ListCase cases[] = {
      {"AntiMalwares", "AntiMalware", list_maker<CAmConfigs>()},
      {"AntiMalwareAssignments", "AntiMalwareAssignment", list_maker<CAmAssignments>()},
      {"ScanDirectoryLists", "ScanDirectoryList", list_maker<CAmScanDirectoryLists>()},
      {"ScanFileExtLists", "ScanFileExtList", list_maker<CAmScanFileExtLists>()},
      {"ScanFileLists", "ScanFileList", list_maker<CAmScanFileLists>()},
      {"ScanCachePolicys", "ScanCachePolicy", list_maker<CAmScanCachePolicys>()},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.list);
    std::unique_ptr<XMLObjectList> list = c.make();
    EXPECT_EQ(utf8(list->GetElementName()), c.list);
    EXPECT_TRUE(list->IsCollection());
    EXPECT_EQ(utf8(list->ChildElementName()), c.element);
    // The raw pointer is put under a unique_ptr at once, so this test owns the element and frees
    // it. The emptiness check at the end of the loop shows that creating an element does not also
    // add it to the list, which would give it two owners.
    std::unique_ptr<XMLObject> element(list->CreateListElement());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(utf8(element->GetElementName()), c.element);
    EXPECT_TRUE(list->Children().IsEmpty());
  }
}

// The cast is unchecked, so this is only for lists whose elements derive from CIdObject.
// Assignments have no id attribute, so their test reads antiMalwareId in a loop of its own.
std::vector<int> ids(const XMLObjectList& list) {
  std::vector<int> out;
  for (XMLObject* element : list.Children())
    out.push_back(static_cast<QvaCore::CIdObject*>(element)->m_id);
  return out;
}

// The ids 30, 10, 20 are neither ascending nor descending, so any sorting would show. The ids 97,
// 98 and 99 mark elements in places where no list may take them: outside their list, in a list
// nested in a list, and in the list of another class.
TEST(PolicyLists, TakeTheirElementsInDocumentOrderAndNothingElse) {
  const wxString document =
      "<AmSecurityConfig>"
      "<AntiMalwares>"
      "<AntiMalware id=\"30\" name=\"third\" detectionLevel=\"2\"/>"
      "<AntiMalware id=\"10\" name=\"first\"/>"
      "<ScanFileList id=\"99\"/>"                              // another list's element
      "<AntiMalwares><AntiMalware id=\"98\"/></AntiMalwares>"  // a list inside the list
      "<AntiMalware id=\"20\" name=\"second\" processMemoryScan=\"false\"/>"
      "</AntiMalwares>"
      "<AntiMalwareAssignment antiMalwareId=\"97\"/>"  // outside its list
      "<AntiMalwareAssignments>"
      "<AntiMalwareAssignment antiMalwareId=\"30\" antiMalwareType=\"1\"/>"
      "<AntiMalwareAssignment antiMalwareId=\"10\" antiMalwareType=\"2\"/>"
      "</AntiMalwareAssignments>"
      "<ScanCachePolicys><ScanCachePolicy id=\"5\" includes=\"/opt\"/>"
      "<ScanCachePolicy id=\"6\" useUSN=\"true\"/></ScanCachePolicys>"
      "</AmSecurityConfig>";
  CAmVmConfig config;
  ASSERT_TRUE(config.FromXML(document, nullptr));

  EXPECT_EQ(ids(config.antiMalwares), (std::vector<int>{30, 10, 20}));
  // The iterator's name refers to the position: the first child is the element with id 30, whose
  // name attribute is "third".
  auto first = config.antiMalwares.Children().begin();
  const auto* third = static_cast<CAmConfig*>(*first);
  EXPECT_EQ(utf8(third->m_name), "third");
  EXPECT_EQ(third->detectionLevel, 2);
  EXPECT_EQ(third->preventionLevel, -1);  // not in the document: its default
  // The ScanFileList with id 99 is skipped by the list it stands in and is not moved to the list
  // of its own class either.
  EXPECT_EQ(ids(config.scanFileLists), std::vector<int>{});

  std::vector<int> assigned;
  for (XMLObject* element : config.assignments.Children())
    assigned.push_back(static_cast<CAmAssignment*>(element)->antiMalwareId);
  EXPECT_EQ(assigned, (std::vector<int>{30, 10}));
  EXPECT_EQ(ids(config.scanCachePolicys), (std::vector<int>{5, 6}));

  // The printing keeps the order, and parses into the same lists.
  const wxString printed = config.toString(false);
  const std::string text = utf8(printed);
  // Each search includes the opening tag and the quoted id, so an assignment's antiMalwareId="30"
  // cannot match. It also relies on id being printed as the first attribute.
  const size_t at30 = text.find("<AntiMalware id=\"30\"");
  const size_t at10 = text.find("<AntiMalware id=\"10\"");
  const size_t at20 = text.find("<AntiMalware id=\"20\"");
  // Tested separately because npos is the largest size_t. If id 10 were missing, the second
  // comparison below would fail, as nothing is greater than npos; a missing id 20 shows up when
  // the printed text is parsed again.
  ASSERT_NE(at30, std::string::npos);
  EXPECT_LT(at30, at10);
  EXPECT_LT(at10, at20);
  // The quotes belong to the search text, so only a complete attribute value matches, not digits
  // inside a longer one.
  EXPECT_EQ(text.find("\"97\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"98\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"99\""), std::string::npos) << text;
  // Parsing the printed text and printing it again must give the same string, so the printed form
  // is stable and nothing is gained or lost on a second pass.
  CAmVmConfig again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  EXPECT_EQ(ids(again.antiMalwares), (std::vector<int>{30, 10, 20}));
  EXPECT_EQ(again.toString(false), printed);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Callers pass a non-empty piece.
size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The document's "items" of a directory list is the inherited items text, the one that
// expansion rewrites and that is printed; the list's own member keeps the document's text.
TEST(ScanDirectoryList, DocumentItemsAreTheItemsThatAreExpandedAndPrinted) {
  const wxString document =
      "<AmSecurityConfig><ScanDirectoryLists>"
      "<ScanDirectoryList id=\"4\" name=\"home\" items=\"${HOME}/scan,/tmp\"/>"
      "</ScanDirectoryLists></AmSecurityConfig>";
  CAmVmConfig config;
  ASSERT_TRUE(config.FromXML(document, nullptr));
  // Stops the test here if the count is wrong, because the next statement dereferences begin().
  ASSERT_EQ(config.scanDirectoryLists.Children().GetCount(), 1u);
  auto* list = static_cast<CAmScanDirectoryList*>(*config.scanDirectoryLists.Children().begin());
  // Parsing fills both members from the single attribute and leaves ${HOME} as written; expansion
  // is a separate, later step.
  EXPECT_EQ(utf8(list->m_items), "${HOME}/scan,/tmp");
  EXPECT_EQ(utf8(list->items), "${HOME}/scan,/tmp");

  // What the expansion does to an element: rewrite the inherited text, mark it not null.
  list->m_items = "/root/scan,/tmp";
  // The null mark is looked up by the member's address, which is how the inherited text is told
  // apart from the list's own member although both are registered as "items".
  ASSERT_TRUE(list->SetAttributeNull(&list->m_items, false));
  const wxString printed = config.toString(false);
  const std::string text = utf8(printed);
  // Two registrations share the name, yet it may be printed only once: a repeated attribute name
  // in one element is not well-formed XML, and the result could not be parsed again.
  EXPECT_EQ(count(text, "items="), 1u) << text;
  EXPECT_NE(text.find("items=\"/root/scan,/tmp\""), std::string::npos) << text;

  CAmVmConfig sent;
  ASSERT_TRUE(sent.FromXML(printed, nullptr));
  auto* received = static_cast<CAmScanDirectoryList*>(*sent.scanDirectoryLists.Children().begin());
  // The receiving side sees one attribute and fills both members from it, so there even the list's
  // own member holds the expanded text.
  EXPECT_EQ(utf8(received->m_items), "/root/scan,/tmp");
  EXPECT_EQ(utf8(received->items), "/root/scan,/tmp");
}

// The counterpart to the test above: only the list's own member is set and the inherited one stays
// empty. One "items" attribute is still printed, but without the text of the own member.
TEST(ScanDirectoryList, OwnItemsMemberAloneIsNotPrinted) {
  CAmScanDirectoryList list;
  list.items = "/only/here";
  const std::string text = utf8(list.toString(false));
  EXPECT_EQ(count(text, "items="), 1u) << text;
  EXPECT_EQ(text.find("/only/here"), std::string::npos) << text;
}

// These two classes register "items" once, so there is a single member to check. Neither parsing
// nor printing touches ${A}, which shows that toString itself does no expansion.
TEST(ScanFileLists, ItemsPrintedOnceAndKeptAsGiven) {
  const wxString document =
      "<AmSecurityConfig>"
      "<ScanFileLists><ScanFileList id=\"1\" items=\"${A}/x,/etc/passwd\"/></ScanFileLists>"
      "<ScanFileExtLists><ScanFileExtList id=\"2\" items=\"exe,dll\"/></ScanFileExtLists>"
      "</AmSecurityConfig>";
  CAmVmConfig config;
  ASSERT_TRUE(config.FromXML(document, nullptr));
  ASSERT_EQ(config.scanFileLists.Children().GetCount(), 1u);
  ASSERT_EQ(config.scanFileExtLists.Children().GetCount(), 1u);
  EXPECT_EQ(utf8(static_cast<CAmScanFileList*>(*config.scanFileLists.Children().begin())->m_items),
            "${A}/x,/etc/passwd");
  EXPECT_EQ(
      utf8(static_cast<CAmScanFileExtList*>(*config.scanFileExtLists.Children().begin())->m_items),
      "exe,dll");
  const std::string text = utf8(config.toString(false));
  EXPECT_EQ(count(text, "items=\"${A}/x,/etc/passwd\""), 1u) << text;
  EXPECT_EQ(count(text, "items=\"exe,dll\""), 1u) << text;
}

}  // namespace
