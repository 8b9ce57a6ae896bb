// The configuration document of a protected machine ("AmSecurityConfig"), its feature settings,
// and the status, scan settings and scan request objects: element names, attributes, defaults,
// child order, attributes that share a name, whole-document round trips and hostile documents.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/request.h"
#include "config/status.h"
#include "config/vm_config.h"

namespace {

using QvaCore::XMLObject;
using QvaCore::XMLObjectList;
using namespace QvaPluginAm;
using Strings = std::vector<std::string>;

// The buffer from utf8_str() may be temporary, so the bytes are copied into a string the caller
// can keep.
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

// The type alone says what the untyped pointer refers to, so each cast must match its enumerator.
// Text leaves the switch and is handled by the last return.
std::string value_text(XMLObject::AttributeType type, const void* value) {
  switch (type) {
    case XMLObject::AttributeType::Flag:
      return *static_cast<const bool*>(value) ? "true" : "false";
    case XMLObject::AttributeType::Integer:
      return std::to_string(*static_cast<const int*>(value));
    case XMLObject::AttributeType::LongInteger:
      // The suffix keeps a long 0 apart from an int 0, so an attribute registered with the wrong
      // width shows up in a comparison.
      return std::to_string(*static_cast<const long long*>(value)) + "L";
    case XMLObject::AttributeType::Text:
      break;
  }
  return "\"" + utf8(*static_cast<const wxString*>(value)) + "\"";
}

// Each attribute in registration order as name=value (texts quoted, long integers with an L).
Strings attributes(XMLObject& object) {
  // The lambda captures nothing and reaches the result through the user pointer, as the
  // enumeration hands that pointer back on each call. Returning true lets it go on to the next
  // attribute.
  Strings out;
  object.EnumAttributes(
      [](XMLObject*, const wchar_t* name, XMLObject::AttributeType type, void* value, void* user) {
        static_cast<Strings*>(user)->push_back(utf8(name) + "=" + value_text(type, value));
        return true;
      },
      &out);
  return out;
}

Strings element_names(XMLObject& object) {
  Strings out;
  object.EnumChildObjects(
      [](XMLObject*, XMLObject* child, void* user) {
        static_cast<Strings*>(user)->push_back(utf8(child->GetElementName()));
        return true;
      },
      &out);
  return out;
}

// The pointers are borrowed and stay valid only while the tree keeps those children. Collecting
// them first lets dump and fill recurse after the enumeration has ended, not from inside its
// callback.
std::vector<XMLObject*> children(XMLObject& object) {
  std::vector<XMLObject*> out;
  object.EnumChildObjects(
      [](XMLObject*, XMLObject* child, void* user) {
        static_cast<std::vector<XMLObject*>*>(user)->push_back(child);
        return true;
      },
      &out);
  return out;
}

// The whole tree: every element with its attributes (null ones marked) and its children.
void dump(XMLObject& object, std::string& out) {
  // The result is text for comparison, not XML: nothing is escaped and the closing mark carries no
  // name. A null attribute reads is_shell_scan?=false, so trees that differ only in null flags
  // give different dumps, though printing leaves null attributes out.
  out += "<" + utf8(object.GetElementName());
  // The callback needs the object as well as the output, because the null flag is asked of the
  // object by the address of the value.
  struct Context {
    XMLObject* object;
    std::string* out;
  } context{&object, &out};
  object.EnumAttributes(
      [](XMLObject*, const wchar_t* name, XMLObject::AttributeType type, void* value, void* user) {
        auto* c = static_cast<Context*>(user);
        *c->out += " " + utf8(name) + (c->object->IsAttributeNull(value) ? "?=" : "=") +
                   value_text(type, value);
        return true;
      },
      &context);
  out += ">";
  for (XMLObject* child : children(object)) dump(*child, out);
  out += "</>";
}

std::string dump(XMLObject& object) {
  std::string out;
  dump(object, out);
  return out;
}

// Every attribute of the tree set, and not null, to a value of its own that is not its default
// (two attributes of one object under one name get the same text); each list gets `elements`
// elements, filled likewise. Texts carry what printing must escape and non-ASCII characters.
void fill(XMLObject& object, int& serial, int elements) {
  // Elements are added before the children are collected at the end, so the recursion reaches and
  // fills the new ones too. The cast relies on IsCollection being true only for list objects.
  if (object.IsCollection()) {
    auto& list = static_cast<XMLObjectList&>(object);
    for (int i = 0; i < elements; ++i) list.AddChild(list.CreateListElement());
  }
  // The caller's serial is raised once per object and shared through the whole recursion, so no
  // two objects of one tree get the same number.
  struct Context {
    XMLObject* object;
    int serial;
    int index;
  } context{&object, ++serial, 0};
  object.EnumAttributes(
      [](XMLObject*, const wchar_t* name, XMLObject::AttributeType type, void* value, void* user) {
        auto* c = static_cast<Context*>(user);
        // The second attribute of the third object gets 3002. Numbers stay distinct as long as an
        // object has fewer than 1000 attributes. Odd ones stay positive and even ones turn
        // negative, so 3001 is stored as 3001 and 3002 as -3002, which exercises both signs.
        const int number = c->serial * 1000 + ++c->index;
        switch (type) {
          // Inverting gives a non-default value only if the flag still has its default, so fill
          // expects a tree that was not filled before.
          case XMLObject::AttributeType::Flag:
            *static_cast<bool*>(value) = !*static_cast<bool*>(value);
            break;
          case XMLObject::AttributeType::Integer:
            *static_cast<int*>(value) = (number % 2) ? number : -number;
            break;
          // Five billion does not fit in 32 bits, so a value cut to int on the way through
          // printing or parsing would not compare equal.
          case XMLObject::AttributeType::LongInteger:
            *static_cast<long long*>(value) = 5000000000LL + number;
            break;
          // The text is built from the attribute name and the object's serial, not from the
          // number. Two attributes of one object therefore differ unless they share a name.
          case XMLObject::AttributeType::Text:
            *static_cast<wxString*>(value) = wxString::Format(
                L"%ls <&\"'>\t%d ${HOME}/\u00e9\u4e2d\U0001F600,/x", name, c->serial);
            break;
        }
        // A null attribute is not printed, so without this the new value would be lost in a round
        // trip.
        c->object->SetAttributeNull(value, false);
        return true;
      },
      &context);
  for (XMLObject* child : children(object)) fill(*child, serial, elements);
}

// Gives every attribute of the tree a value other than its default.
void disturb(XMLObject& object) {
  // With zero elements the lists stay empty, so going back to the defaults is a matter of
  // attribute values alone.
  int serial = 0;
  fill(object, serial, 0);
}

// ---- The default tree ----

const Strings kChildOrder = {"Schedules",
                             "AntiMalwareAssignments",
                             "AntiMalwares",
                             "ScanFileLists",
                             "ScanFileExtLists",
                             "ScanDirectoryLists",
                             "ScanCachePolicyAssignment",
                             "ScanCachePolicys",
                             "BoloRuleSetting",
                             "SentrixSetting",
                             "BehaviorMonitoringSetting",
                             "FileHashSetting",
                             "QuorixScanSetting",
                             "KernelExclusionHiddenSetting",
                             "SensorDataSetting",
                             "AppControl",
                             "ProtectionLoss",
                             "AMCertExclusion",
                             "AmsiExclusion",
                             "ProcessMemoryScanSetting",
                             "UMHSetting",
                             "HyperSensitiveModeSetting"};

// Compared as a whole and in order, so adding, removing or moving a root attribute means changing
// this list as well.
const Strings kRootAttributes = {"tenantId=0",
                                 "asyncFeedbackEnabled=false",
                                 "xdrWaveFieldsEnabledLevel=0",
                                 "processChainInfoSizeThresholdInKb=0",
                                 "queryDomainAccountEnabled=false",
                                 "slowSpywareCleanEnabled=false",
                                 "slowSpywareCleanTimeoutDenyEnabled=false"};

// The feature settings among the children, with their attributes and defaults in order.
struct FeatureCase {
  const char* element;
  Strings attributes;
  // Names of nested child elements; expect_defaults also requires each of them to be empty.
  Strings children;
};

// These are the last fourteen names of kChildOrder. The first eight have no entry here, and
// expect_defaults checks only that those which are collections are empty. Spellings such as
// kenelExcludeFolder are compared letter by letter and have to stay as they are.
const FeatureCase kFeatures[] = {
    {"BoloRuleSetting", {"ruleExclusionEnabled=false", "ruleExclusion=\"\""}, {}},
    {"SentrixSetting", {"soDetectionEnabled=false", "soSubmissionEnabled=false"}, {}},
    {"BehaviorMonitoringSetting",
     {"pathExclusionEnabled=false", "pathExclusion=\"\"", "pathExploitLoadRemoteLibExclusion=\"\"",
      "customizedPolicy=\"\"", "sendAmDetectionToVIGILEnabledLevel=0",
      "vigilSmbRansomSymptomForceSmbDeny=false", "vigilSmbInplaceEncryptionMonitorAction=0",
      "nimbReportBitmaps=0", "vigilPemLocalInplaceEncryptionMonitor=false"},
     {"CmdLineExceptions"}},
    {"FileHashSetting",
     {"maxFileHashFileSizeMB=0", "fileHashCalculationEnabled=false", "fileHashTypeMD5Enabled=false",
      "fileHashTypeSHA1Enabled=false", "fileHashTypeSHA256Enabled=false"},
     {}},
    {"QuorixScanSetting",
     {"maxScanFileSizeMB=0", "fileSHA1ExclusionEnabled=false", "fileSHA1Exclusion=\"\"",
      "customGCLListEnabled=false", "customGCLList=\"\"", "customTriggerIDList=\"\"",
      "peImportTableEnabled=false", "lmParentProcInfoEnabled=false"},
     {}},
    {"KernelExclusionHiddenSetting",
     {"specialSeparatorExcludedScanProcessFileListForWin=\"\"", "kenelExcludeFolder=\"\"",
      "kenelExcludeFile=\"\"", "excludeProcess=\"\"", "excludeFolderAll=\"\"",
      "excludeFileAll=\"\"", "excludeProcessAll=\"\""},
     {}},
    {"SensorDataSetting",
     {"sensorIndicatorEnabled=false", "sensorActivityEnabled=false", "activityDataFormat=0",
      "activityDebugMode=0", "filteringRulesOverride=\"\"", "h7UdsoEnabled=false",
      "k4mzIocEnabled=false", "hyperSensitiveModeEnabled=false", "fileDeleteEventEnabled=false",
      "fileTypesAllSupported=false", "calculateAllFileHashesEnabled=false",
      "fileChmodEventEnabled=false"},
     {}},
    {"AppControl", {"trueFileTypeCheck=false"}, {}},
    {"ProtectionLoss",
     {"version=\"\"", "engineUpdateTime=\"\"", "configID=\"\"", "inventoryUpdateTime=\"\"",
      "configUpdateTime=\"\""},
     {}},
    {"AMCertExclusion", {"enable=false", "enableOnDemandQueryCert=false"}, {"AMExclusionCerts"}},
    {"AmsiExclusion", {"appNameMask=0"}, {}},
    {"ProcessMemoryScanSetting",
     {"manualProcessMemoryScanEnabled=false", "realtimeProcessMemoryScanEnabled=false",
      "processMemoryScanDeferTimeInSecond=-1", "boloProcessMemoryScanTimeoutInSecond=-1",
      "processMemoryScanScanIntervalInMilliSecond=-1", "processMemoryScanQueueSize=-1"},
     {}},
    {"UMHSetting", {"compatInitRoutineEnabled=false"}, {}},
    {"HyperSensitiveModeSetting",
     {"hyperSensitiveModeEnabled=false", "suspiciousTriggerType=0"},
     {}},
};

// Returns the first match, or null when no child has the name; the caller must test for null
// before using the result.
XMLObject* child_named(XMLObject& parent, const std::string& name) {
  for (XMLObject* child : children(parent))
    if (utf8(child->GetElementName()) == name) return child;
  return nullptr;
}

void expect_defaults(CAmVmConfig& config) {
  EXPECT_EQ(element_names(config), kChildOrder);
  EXPECT_EQ(attributes(config), kRootAttributes);
  for (const FeatureCase& c : kFeatures) {
    SCOPED_TRACE(c.element);
    XMLObject* child = child_named(config, c.element);
    // A fatal assertion returns from this helper only, so the features after a missing one go
    // unchecked while the calling test carries on.
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(attributes(*child), c.attributes);
    EXPECT_EQ(element_names(*child), c.children);
    // Covers the lists one level down, CmdLineExceptions and AMExclusionCerts, which the loop over
    // the root's own children does not reach.
    for (XMLObject* list : children(*child)) EXPECT_FALSE(list->HasChildElements());
  }
  for (XMLObject* child : children(config))
    if (child->IsCollection()) {
      EXPECT_FALSE(child->HasChildElements()) << child->GetElementName();
    }
}

TEST(VmConfig, DefaultTreeHasItsChildrenInOrderWithTheirDefaults) {
  CAmVmConfig config;
  EXPECT_EQ(utf8(config.GetElementName()), "AmSecurityConfig");
  EXPECT_EQ(utf8(QvaCore::CSchedules::ElementName()), kChildOrder[0]);
  expect_defaults(config);
  EXPECT_EQ(config.processMemoryScan.processMemoryScanDeferTimeInSecond, -1);
  EXPECT_EQ(config.processMemoryScan.boloProcessMemoryScanTimeoutInSecond, -1);
  EXPECT_EQ(config.processMemoryScan.processMemoryScanScanIntervalInMilliSecond, -1);
  EXPECT_EQ(config.processMemoryScan.processMemoryScanQueueSize, -1);

  // The registered defaults are the same values: a disturbed tree goes back to them.
  disturb(config);
  // Shows that the tree really was changed; otherwise the check after SetToDefaults would pass
  // even if that call did nothing.
  EXPECT_NE(attributes(config), kRootAttributes);
  config.SetToDefaults();
  expect_defaults(config);
}

TEST(VmConfig, MembersAreConstructedInTheirOwnOrder) {
  CAmVmConfig c;
  // The order of the members is not the order of the children: antiMalwares comes first here,
  // while Schedules is the first child printed. Members are initialised in the order of their
  // declaration, and later ones lie at higher addresses, so the addresses reveal the order.
  const XMLObject* construction[] = {&c.antiMalwares,
                                     &c.scanFileLists,
                                     &c.scanFileExtLists,
                                     &c.scanDirectoryLists,
                                     &c.schedules,
                                     &c.assignments,
                                     &c.scanCachePolicys,
                                     &c.scanCachePolicyAssignment,
                                     &c.boloRule,
                                     &c.sentrix,
                                     &c.vigil,
                                     &c.fileHash,
                                     &c.quorixScan,
                                     &c.kernelExclusionHidden,
                                     &c.sensorData,
                                     &c.appControl,
                                     &c.protectionLoss,
                                     &c.certExclusion,
                                     &c.amsiExclusion,
                                     &c.processMemoryScan,
                                     &c.umh,
                                     &c.hyperSensitiveMode};
  // Comparing neighbours is enough, since ascending pairs put the whole array in order. The char
  // pointers make it a comparison of plain byte addresses.
  for (size_t i = 1; i < std::size(construction); ++i)
    EXPECT_LT(reinterpret_cast<const char*>(construction[i - 1]),
              reinterpret_cast<const char*>(construction[i]))
        << construction[i]->GetElementName();
}

TEST(VmConfig, DefaultTreePrintsAndParsesToTheSameTree) {
  CAmVmConfig config;
  const wxString printed = config.toString(false);
  const std::string text = utf8(printed);
  // Children print in registration order.
  size_t at = 0;
  // Each search starts where the previous name was found, so a child printed too early is not
  // found and the assertion stops the test. The position need not move past the match, because no
  // name in the list is the beginning of the one before it.
  for (const std::string& name : kChildOrder) {
    const size_t found = text.find("<" + name, at);
    ASSERT_NE(found, std::string::npos) << name << " after " << at << " in " << text;
    at = found;
  }
  CAmVmConfig again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  // The dump is compared as well as the printed text, because printing omits null attributes and
  // could hide a difference in them.
  EXPECT_EQ(dump(again), dump(config));
  EXPECT_EQ(again.toString(false), printed);
}

TEST(VmConfig, FullDocumentParsesPrintsAndParsesToTheSameTree) {
  CAmVmConfig original;
  int serial = 0;
  // Three elements in each list, nested lists included, so the repetition and order of elements go
  // through the round trip too.
  fill(original, serial, 3);
  const wxString document = original.toString(false);

  CAmVmConfig parsed;
  ASSERT_TRUE(parsed.FromXML(document, nullptr));
  EXPECT_EQ(dump(parsed), dump(original));
  const wxString printed = parsed.toString(false);
  // Equal text shows that parsing lost nothing that printing can express, escapes and non-ASCII
  // characters included.
  EXPECT_EQ(printed, document);

  CAmVmConfig again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  EXPECT_EQ(dump(again), dump(original));

  // Spot checks that the values went where their names say.
  EXPECT_EQ(parsed.antiMalwares.Children().GetCount(), 3u);
  EXPECT_EQ(parsed.vigil.cmdLineExceptions.Children().GetCount(), 3u);
  EXPECT_EQ(parsed.certExclusion.exclusionCerts.Children().GetCount(), 3u);
  EXPECT_EQ(parsed.schedules.Children().GetCount(), 3u);
  EXPECT_EQ(parsed.processMemoryScan.processMemoryScanQueueSize,
            original.processMemoryScan.processMemoryScanQueueSize);
  EXPECT_EQ(parsed.kernelExclusionHidden.kenelExcludeFolder,
            original.kernelExclusionHidden.kenelExcludeFolder);
  // The filled texts contain the attribute's name, so the folder and file values differ and a swap
  // of these two members would be noticed.
  EXPECT_NE(parsed.kernelExclusionHidden.kenelExcludeFolder,
            original.kernelExclusionHidden.kenelExcludeFile);
}

// ---- Attributes that share a name ----

TEST(SharedNames, HyperSensitiveModeEnabledIsTwoMembers) {
  struct Case {
    const char* document;
    bool sensor, mode;
  } cases[] = {
      {"<AmSecurityConfig><SensorDataSetting hyperSensitiveModeEnabled=\"true\"/>"
       "</AmSecurityConfig>",
       true, false},
      {"<AmSecurityConfig><HyperSensitiveModeSetting hyperSensitiveModeEnabled=\"true\"/>"
       "</AmSecurityConfig>",
       false, true},
      {"<AmSecurityConfig hyperSensitiveModeEnabled=\"true\"/>", false, false},
  };
  // The same name is set in one child, in the other child, and on the root, which has no such
  // attribute. The root form is ignored without the document being refused, and neither member may
  // pick up a value meant for the other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    CAmVmConfig config;
    ASSERT_TRUE(config.FromXML(c.document, nullptr));
    EXPECT_EQ(config.sensorData.hyperSensitiveModeEnabled, c.sensor);
    EXPECT_EQ(config.hyperSensitiveMode.hyperSensitiveModeEnabled, c.mode);
  }
}

TEST(SharedNames, EachClassTakesItsOwnAttribute) {
  {
    CAmVmConfig config;
    ASSERT_TRUE(
        config.FromXML("<AmSecurityConfig><BehaviorMonitoringSetting><CmdLineExceptions>"
                       "<CmdLineException subjectImg=\"/bin/sh\" cmd=\"-c true\"/>"
                       "</CmdLineExceptions></BehaviorMonitoringSetting>"
                       "<AMCertExclusion enable=\"true\"><AMExclusionCerts>"
                       "<AMExclusionCert sha1=\"ab12\" cn=\"Example CA\"/>"
                       "</AMExclusionCerts></AMCertExclusion></AmSecurityConfig>",
                       nullptr));
    // The count has to be asserted first, because the begin iterator of an empty list must not be
    // dereferenced.
    ASSERT_EQ(config.vigil.cmdLineExceptions.Children().GetCount(), 1u);
    // The list stores base pointers; the cast relies on this list creating CCmdLineException
    // elements only.
    auto* exception =
        static_cast<CCmdLineException*>(*config.vigil.cmdLineExceptions.Children().begin());
    EXPECT_EQ(utf8(exception->cmd), "-c true");
    EXPECT_EQ(utf8(exception->subjectImg), "/bin/sh");
    ASSERT_EQ(config.certExclusion.exclusionCerts.Children().GetCount(), 1u);
    auto* cert =
        static_cast<CAmExclusionCert*>(*config.certExclusion.exclusionCerts.Children().begin());
    EXPECT_EQ(utf8(cert->sha1), "ab12");
    EXPECT_EQ(utf8(cert->cn), "Example CA");
    EXPECT_TRUE(config.certExclusion.enable);
  }
  {
    // "cmd" is also an attribute of CmdLineException above, and "sha1" in the next block also
    // belongs to AMExclusionCert. Each class has to fill its own member.
    CAmRequest request;
    ASSERT_TRUE(
        request.FromXML("<Request cmd=\"scan\"><Targets pathlist=\"/a\"/></Request>", nullptr));
    EXPECT_EQ(utf8(request.cmd), "scan");
  }
  {
    CAmSuspiciousObject object;
    ASSERT_TRUE(object.FromXML("<SuspiciousObject sha1=\"cd34\"/>", nullptr));
    EXPECT_EQ(utf8(object.sha1), "cd34");
  }
  {
    // "maxConcurrentScans" of "ScanSettings" and of its "ScanCacheSettings".
    CAmScanSetting settings;
    ASSERT_TRUE(settings.FromXML(
        "<ScanSettings maxConcurrentScans=\"4\"><ScanCacheSettings maxConcurrentScans=\"9\"/>"
        "</ScanSettings>",
        nullptr));
    // The different values 4 and 9 reveal whether the nested element overwrites the outer one or
    // the other way round.
    EXPECT_EQ(settings.maxConcurrentScans, 4);
    EXPECT_EQ(settings.scanCache.maxConcurrentScans, 9);
  }
}

// ---- Status, scan settings and scan request ----

TEST(StatusObjects, NamesAndAttributeOrder) {
  QvaCore::CScanStatus library;
  // Taken from the library class at run time, so its attributes need not be listed here. The
  // expected lists grow from it: base, then one more for the scan status, then six more for the AM
  // status.
  const Strings base = attributes(library);
  // With an empty base the comparisons below would say nothing about inherited attributes coming
  // first.
  ASSERT_FALSE(base.empty());
  Strings scan = base;
  scan.push_back("moduleStatus=0");
  Strings status = scan;
  for (const char* a :
       {"imScanStatus=0", "imScanType=0", "rcScanStatus=0", "sapAdapterOutOfDate=false",
        "driverOfflineReason=0", "driverFallback=false"})
    status.push_back(a);

  CAmScanStatus scan_status;
  EXPECT_EQ(utf8(scan_status.GetElementName()), "AmScanStatus");
  EXPECT_EQ(attributes(scan_status), scan);

  CAmStatus am_status;
  EXPECT_EQ(utf8(am_status.GetElementName()), "AmStatus");
  EXPECT_EQ(utf8(CAmStatus::ElementName()), "AmStatus");
  EXPECT_EQ(attributes(am_status), status);
  am_status.driverFallback = true;
  am_status.moduleStatus = 3;
  const wxString printed = am_status.toString(false);
  EXPECT_NE(utf8(printed).find("<AmStatus "), std::string::npos) << printed;
  CAmStatus again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  EXPECT_EQ(dump(again), dump(am_status));
  // The element name decides: AmScanStatus is refused as a root here even though both classes have
  // a moduleStatus attribute.
  EXPECT_FALSE(CAmStatus().FromXML("<AmScanStatus moduleStatus=\"1\"/>", nullptr));

  CQvvaStatus qvva;
  EXPECT_EQ(utf8(qvva.GetElementName()), "QvvaStatus");
  EXPECT_EQ(attributes(qvva), Strings{"qvamModulesReady=false"});

  // The element type is spelled out because the three pointers have different types, from which no
  // common one can be deduced.
  for (XMLObject* object : std::initializer_list<XMLObject*>{&scan_status, &am_status, &qvva})
    EXPECT_FALSE(object->HasChildElements());
}

TEST(ScanObjects, NamesChildrenAndDefaults) {
  CAmScanSetting settings;
  EXPECT_EQ(utf8(settings.GetElementName()), "ScanSettings");
  EXPECT_EQ(attributes(settings), Strings{"maxConcurrentScans=0"});
  EXPECT_EQ(element_names(settings), Strings{"ScanCacheSettings"});

  CAmRequest request;
  EXPECT_EQ(utf8(request.GetElementName()), "Request");
  EXPECT_EQ(attributes(request), Strings{"cmd=\"\""});
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(element_names(request), (Strings{"Targets", "ProcessMemoryScan"}));
  EXPECT_EQ(attributes(request.targets),
            (Strings{"pathlist=\"\"", "is_shell_scan=false", "include_system_scan=false"}));
  EXPECT_EQ(attributes(request.processMemoryScan), Strings{"scanAll=false"});
}

TEST(ScanObjects, IsShellScanStartsFalseAndUnprintedUntilSet) {
  CAmRequest request;
  EXPECT_FALSE(request.targets.is_shell_scan);
  // An attribute is identified by the address of its member. Both flags are false at the start,
  // but only is_shell_scan is null, so only it is kept out of the printed text.
  EXPECT_TRUE(request.targets.IsAttributeNull(&request.targets.is_shell_scan));
  EXPECT_FALSE(request.targets.IsAttributeNull(&request.targets.include_system_scan));
  EXPECT_EQ(utf8(request.toString(false)).find("is_shell_scan"), std::string::npos);

  // Parsing a value clears the null mark, which is why the attribute appears when the request is
  // printed again below.
  ASSERT_TRUE(
      request.FromXML("<Request cmd=\"scan\"><Targets pathlist=\"/a,/b\" is_shell_scan=\"true\"/>"
                      "<ProcessMemoryScan scanAll=\"true\"/></Request>",
                      nullptr));
  EXPECT_TRUE(request.targets.is_shell_scan);
  EXPECT_EQ(utf8(request.targets.pathlist), "/a,/b");
  EXPECT_TRUE(request.processMemoryScan.scanAll);
  const wxString printed = request.toString(false);
  EXPECT_NE(utf8(printed).find("is_shell_scan=\"true\""), std::string::npos) << printed;
  CAmRequest again;
  ASSERT_TRUE(again.FromXML(printed, nullptr));
  EXPECT_EQ(dump(again), dump(request));
}

// ---- Hostile documents ----

TEST(VmConfigHostile, RejectedDocumentsLeaveTheDefaults) {
  CAmVmConfig filled;
  int serial = 0;
  fill(filled, serial, 2);
  const wxString full = filled.toString(false);
  // Where a document is cut off or malformed after its start, it already carries non-default
  // values. Anything taken over before the refusal would therefore show in the dump. The cases
  // also cover a wrong root name, a root in the wrong letter case and two roots.
  const wxString cases[] = {
      "",
      "not xml at all",
      "<AmSecurityConfig tenantId=\"5\"",
      full.Left(full.length() / 2),
      "<AmGlobalConfig tenantId=\"5\"/>",
      "<amsecurityconfig tenantId=\"5\"/>",
      "<AmSecurityConfig tenantId=\"5\"/><AmSecurityConfig tenantId=\"6\"/>",
      "<AmSecurityConfig tenantId=\"5\"><AntiMalwares></AmSecurityConfig>",
  };
  // The temporary tree lives until the end of the statement, long enough for dump to return its
  // own string.
  const std::string defaults = dump(*std::make_unique<CAmVmConfig>());
  for (const wxString& text : cases) {
    // Only the first 80 characters label the case, since the half document is long.
    SCOPED_TRACE(utf8(text.Left(80)));
    CAmVmConfig config;
    EXPECT_FALSE(config.FromXML(text, nullptr));
    EXPECT_EQ(dump(config), defaults);
  }
}

TEST(VmConfigHostile, BadValuesKeepTheirDefaultsAndTheRestIsTaken) {
  CAmVmConfig config;
  // Each attribute is judged alone. 99999999999 does not fit in an int and "yes" is not a flag
  // value, so both keep their defaults, while "1" and "TRUE" count as true. The queue size is one
  // below the smallest int and stays -1; the defer time is exactly the smallest int and is taken.
  wxString document =
      "<AmSecurityConfig tenantId=\"99999999999\" asyncFeedbackEnabled=\"yes\" "
      "xdrWaveFieldsEnabledLevel=\"12\" queryDomainAccountEnabled=\"TRUE\">"
      "<BoloRuleSetting ruleExclusionEnabled=\"1\" ruleExclusion=\"bad ";
  document += wxUniChar(0xFFFE);  // not a character of XML
  document +=
      "\"/>"
      "<ProcessMemoryScanSetting processMemoryScanQueueSize=\"-2147483649\" "
      "processMemoryScanDeferTimeInSecond=\"-2147483648\"/>"
      "</AmSecurityConfig>";
  ASSERT_TRUE(config.FromXML(document, nullptr));
  EXPECT_EQ(config.tenantId, 0);
  EXPECT_FALSE(config.asyncFeedbackEnabled);
  EXPECT_EQ(config.xdrWaveFieldsEnabledLevel, 12);
  EXPECT_TRUE(config.queryDomainAccountEnabled);
  EXPECT_TRUE(config.boloRule.ruleExclusionEnabled);
  EXPECT_EQ(utf8(config.boloRule.ruleExclusion), "");
  EXPECT_EQ(config.processMemoryScan.processMemoryScanQueueSize, -1);
  // Written as a subtraction because 2147483648 does not fit in an int, so the negated literal
  // would have a wider type.
  EXPECT_EQ(config.processMemoryScan.processMemoryScanDeferTimeInSecond, -2147483647 - 1);
}

TEST(VmConfigHostile, DeepNestingAndEntitiesAreHarmless) {
  std::string deep = "<AmSecurityConfig tenantId=\"7\">";
  // Deep enough that a parser or tree walk using one stack frame per level would be likely to run
  // out of stack. The root's tenantId must still arrive, and the nested AntiMalwares must not
  // become list elements.
  constexpr int kDepth = 200000;
  for (int i = 0; i < kDepth; ++i) deep += "<AntiMalwares>";
  for (int i = 0; i < kDepth; ++i) deep += "</AntiMalwares>";
  deep += "</AmSecurityConfig>";
  CAmVmConfig nested;
  ASSERT_TRUE(nested.FromXML(wxString::FromUTF8(deep.data(), deep.size()), nullptr));
  EXPECT_EQ(nested.tenantId, 7);
  EXPECT_TRUE(nested.antiMalwares.Children().IsEmpty());

  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE AmSecurityConfig [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity refers ten times to the one before it. With ten characters in a, b stands for 100
  // and j for 10,000,000,000, and the attribute names j twice.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs +=
      "]><AmSecurityConfig tenantId=\"8\"><ProtectionLoss version=\"&j;&j;\"/></AmSecurityConfig>";
  CAmVmConfig entities;
  // The result is left unchecked on purpose of the bounds below: refusing the document and taking
  // it without full expansion both pass, as long as the stored version and the printed tree stay
  // short.
  entities.FromXML(wxString::FromUTF8(laughs.data(), laughs.size()), nullptr);
  EXPECT_LT(entities.protectionLoss.version.length(), 100u);
  EXPECT_LT(entities.toString(false).length(), 100000u);
}

}  // namespace
