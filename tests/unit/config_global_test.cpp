// The global configuration tree "AmGlobalConfig": element names, attributes in registration
// order with their kinds and defaults, children in order, lists, round trips and exports.

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/global_config.h"

using namespace QvaPluginAm;
using QvaCore::XMLObject;
using Type = XMLObject::AttributeType;

namespace {

// Compares the configuration tree with tables of the names, kinds, order and defaults it must
// have. The tree is walked through the XML library's own enumeration callbacks, collected into
// plain vectors, so the checks see what the classes registered and not their C++ members. Values
// are read and changed through the untyped pointers this enumeration hands out, with the reported
// kind deciding the cast. Further tests parse documents, print and reparse whole trees, and look
// up class symbols in the built plugin. List elements exist only once added, so tests that need
// them add them before walking.
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }
std::string narrow(const wchar_t* text) { return utf8(wxString(text)); }

// The attributes of each element as the document's contract lists them: "f:" flag, "i:" integer,
// "l:" long integer, "t:" text, in registration order. The library's own elements (and the
// identifier and name that "SuspiciousObject" inherits) are left to the library.
const std::map<std::string, std::string> kAttributes = {
    {"AmGlobalConfig",
     "f:agentHardening t:agentHardenPassword t:qvmGUID t:agentGUID i:timeoutEpsecScanRequest "
     "i:timeoutQvamCommandChannel f:sapFeatureOn f:enableTallyQuery f:tallyUseGlobalServer "
     "t:tallyServer i:tallyProxyIDForGlobal i:qvmProxyIDForGlobal f:enableMeshQuery "
     "f:meshUseGlobalServer t:meshServer i:meshProxyIDForGlobal "
     "f:enablePavoRealtimeScanSystemClean f:disablePavoCommonScanCache "
     "f:enableSparseFilePavoScan t:additionalTallySafetyNetErrCode f:enableEngineUpdate "
     "t:databaseKey i:maxSelfExtractRTScanSizeMB f:enableKRSignedProcessExclusion "
     "f:enableWildcardExclusion f:disablePavoFileCopyCache f:disablePavoRemoteNonPEFileScan "
     "t:agentVersion i:hostId t:hostGuid t:hostName i:tenantId t:tenantGuid t:tenantName "
     "f:enableWindowsAMSIEventProvider f:enableWindowsResumeThreadsForDriverUnload t:companyId "
     "f:enableImRealtime i:threadPoolMode f:enableContainerFileOnAccessScan "
     "f:enableDriverFallback t:deviceControlConfig f:enableCleanScanTempFilesOnPatternUpdate "
     "f:enableAmRtsAsyncScanAction f:enableWindowsNotifierAMPPL t:lynHostGUID t:lynTenantGUID "
     "t:lynInvUrl t:lynHardcodeDeviceKey t:lynDeviceKey t:lynBackendUrl t:lynDeviceID "
     "t:lynServerKey i:patternRingID f:patternRingPaused t:cpuUsage i:smartSleepLevel "
     "i:eventSourceMode f:enableQueryUserSid f:lynIsSPC t:sysRootCA t:filterDriverVer "
     "t:vfsFilterDriverVer f:useRustAC"},
    {"KiteSetting",
     "f:smartScanEnabled t:smartScanServers f:useGlobalScanServer t:globalScanServer "
     "f:disableVerifyPeer i:smartScanProxyIDForGlobal f:smartScanAllowFallbackToGlobal "
     "i:smartScanServerCheckTimes t:proxyHost f:proxyEnable t:proxyUser t:proxyPasswd "
     "f:proxyAuth i:proxyPort"},
    {"QuarantineSetting",
     "i:maxQuarantinedSpaceMB i:maxGuestQuarantinedSpaceMB i:maxQuarantinedFileSizeBytes "
     "f:enableAutoPurgeQuarantinedFolder"},
    {"AntiSpywareSetting", "f:approvedListEnabled t:approvedSpywares"},
    {"ScanLimitationSetting", "i:maxFileScanSize f:multiThreadScan i:multiThreadScanCount"},
    {"ScanOptionSetting",
     "f:enablePavoRTSWriteEventDeferredScan f:enableWriteDeferredScan "
     "t:skipFileSystemTypeListForOnDemandScan t:skipFileSystemTypeListForRTScan "
     "t:disabledWindowsEyesEventIDList f:eventDenyListEnabled i:nexaRationalScanMode "
     "f:enableDeleteActionBackup"},
    {"NexaXSetting",
     "f:scanEnabled f:fetchPatternWithNewAuid f:whiteParentProcessEnabled "
     "f:enableNexaxAssessmentMode"},
    {"GXNFeedbackSetting",
     "f:enableFeedback f:forceDisableTallyFeedback i:industryType f:enableSuspiciusFileFeedback "
     "i:feedbackIntevalByMinutes i:feedbackIntevalByThreats i:bandwidthLimitation t:parentGuid "
     "i:proxyId"},
    {"ScanCacheSettings", "i:maxEntriesAM i:maxEntriesAMRT i:maxEntriesIM i:maxConcurrentScans"},
    {"SuspiciousObject",
     "t:ruleName t:filterCRC t:sha1 i:detectedAction i:sourceType l:expireTime"},
    {"QuorixSetting", "t:quorixServer t:quorixBehaviorServer i:quorixProxyIDForGlobal"},
    {"FastTrackSetting", "t:status l:durationSecond l:uploadIntervalSecond l:startTime"},
    {"HyperSensitiveModeSetting", "f:hyperSensitiveModeEnabled i:suspiciousTriggerType"},
    {"DynamicIntelligenceModeSetting", "f:enabled"},
    {"BSODLoopPreventionSetting", "f:enabled t:resetTimestamp i:autoResetSecond"},
    {"Driver", "t:name f:enabled i:threshold i:autoResetSecond"},
    {"CPUControlSetting", "f:preciseControlEnabled f:irixModeEnabled i:limit"},
    {"ResourceControlSetting", ""},
    {"SuspiciousObjects", ""},
    {"Drivers", ""},
};

// The defaults that are not false, 0 or empty, by element and attribute.
const std::map<std::string, std::string> kNonZeroDefaults = {
    {"KiteSetting.smartScanServerCheckTimes", "1"},
    {"ScanOptionSetting.enableDeleteActionBackup", "true"},
    {"BSODLoopPreventionSetting.autoResetSecond", "1200"},
    {"Driver.threshold", "100"},
    {"Driver.autoResetSecond", "1200"},
};

// value points into the enumerated object, so it is valid only as long as the tree lives, and
// writing through it changes the tree. The type tells what it points to: bool, int, long long or
// wxString.
struct Attribute {
  std::string name;
  Type type;
  void* value;
};

// The callback is a lambda without captures, as a plain function pointer needs; the vector reaches
// it through the user argument. The order of the result is the order of registration.
std::vector<Attribute> attributes_of(XMLObject& object) {
  std::vector<Attribute> out;
  object.EnumAttributes(
      [](XMLObject*, const wchar_t* name, Type type, void* value, void* user) {
        static_cast<std::vector<Attribute>*>(user)->push_back({narrow(name), type, value});
        // True asks for the next attribute; false would end the enumeration early.
        return true;
      },
      &out);
  return out;
}

// Works like attributes_of, for the direct children only; the pointers refer to objects of the
// tree itself.
std::vector<XMLObject*> children_of(XMLObject& object) {
  std::vector<XMLObject*> out;
  object.EnumChildObjects(
      [](XMLObject*, XMLObject* child, void* user) {
        static_cast<std::vector<XMLObject*>*>(user)->push_back(child);
        return true;
      },
      &out);
  return out;
}

// Every object of the tree, parents before children.
std::vector<XMLObject*> all_objects(XMLObject& root) {
  std::vector<XMLObject*> out{&root};
  // The vector is also the queue: children are appended while the loop moves on, which gives the
  // tree level by level. An index is used because appending may move the storage and invalidate
  // iterators. The inner loop takes its list of children before the first append.
  for (size_t i = 0; i < out.size(); ++i)
    for (XMLObject* child : children_of(*out[i])) out.push_back(child);
  return out;
}

std::string value_text(const Attribute& a) {
  // The casts depend on the kind reported at registration; a member of another type would be read
  // wrongly. Text leaves the switch and is handled below, so the function returns on all paths.
  switch (a.type) {
    case Type::Flag:
      return *static_cast<bool*>(a.value) ? "true" : "false";
    case Type::Integer:
      return std::to_string(*static_cast<int*>(a.value));
    case Type::LongInteger:
      return std::to_string(*static_cast<long long*>(a.value));
    case Type::Text:
      break;
  }
  return utf8(*static_cast<wxString*>(a.value));
}

char kind_letter(Type type) {
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // a kind is added.
  switch (type) {
    case Type::Flag:
      return 'f';
    case Type::Integer:
      return 'i';
    case Type::LongInteger:
      return 'l';
    case Type::Text:
      break;
  }
  return 't';
}

// "f:name i:name ..." of an object's own attributes (after those of `skip` inherited ones).
std::string signature(XMLObject& object, size_t skip) {
  std::string out;
  const auto attributes = attributes_of(object);
  // Inherited attributes are registered first, so starting at skip leaves exactly the class's own.
  for (size_t i = skip; i < attributes.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += kind_letter(attributes[i].type);
    // Gives for example "i:hostId", in the same form as the table above, so one string comparison
    // covers kind, name and order.
    out += ':' + attributes[i].name;
  }
  return out;
}

// A tree with one SuspiciousObject and one Driver, so that list elements are visited too.
void add_list_elements(CAmGlobalConfig& config) {
  config.suspiciousObjects.AddChild(config.suspiciousObjects.CreateListElement());
  config.blp.drivers.AddChild(config.blp.drivers.CreateListElement());
}

TEST(ConfigGlobal, EveryElementRegistersItsAttributesInOrder) {
  CAmGlobalConfig config;
  // A new tree has empty lists; without this the walk would never meet SuspiciousObject or Driver,
  // and the count at the end would fall short.
  add_list_elements(config);
  std::set<std::string> seen;
  for (XMLObject* object : all_objects(config)) {
    const std::string element = narrow(object->GetElementName());
    auto expected = kAttributes.find(element);
    if (expected == kAttributes.end()) continue;  // the library's own elements
    SCOPED_TRACE(element);
    // The table lists only the attributes the class adds itself, so the two inherited ones are
    // passed over.
    const size_t inherited = element == "SuspiciousObject" ? 2 : 0;  // "id", "name"
    EXPECT_EQ(signature(*object, inherited), expected->second);
    seen.insert(element);
  }
  // Catches an element of the table that the walk never met, which the loop alone would pass over
  // in silence. A set is used so that repeated elements count once.
  EXPECT_EQ(seen.size(), kAttributes.size());
}

TEST(ConfigGlobal, DefaultTreeHoldsItsDefaultsWithoutSetToDefaults) {
  CAmGlobalConfig config;
  add_list_elements(config);
  int checked = 0;
  for (XMLObject* object : all_objects(config)) {
    const std::string element = narrow(object->GetElementName());
    if (!kAttributes.count(element)) continue;
    for (const Attribute& a : attributes_of(*object)) {
      // The key joins element and attribute, as in "Driver.threshold", because the same attribute
      // name occurs in several elements, "enabled" for instance.
      const std::string key = element + "." + a.name;
      auto special = kNonZeroDefaults.find(key);
      // A listed default wins; otherwise the kind decides: "false" for a flag, empty for a text,
      // "0" for both integer kinds.
      const std::string expected = special != kNonZeroDefaults.end() ? special->second
                                   : a.type == Type::Flag            ? "false"
                                   : a.type == Type::Text            ? ""
                                                                     : "0";
      EXPECT_EQ(value_text(a), expected) << key;
      ++checked;
    }
  }
  // Guards against a walk that visits too little. The root has 64 attributes and the other
  // elements 74, which makes 138, and the inherited pair comes on top. Adding an attribute means
  // changing this number and the table together.
  EXPECT_EQ(checked, 138 + 2);  // the document's attributes, with SuspiciousObject's id and name
  // In the tree an unset time-out is 0. The 600 seen after loading the file comes from the loader
  // and is not a default of this class.
  EXPECT_EQ(config.timeoutQvamCommandChannel, 0);
}

TEST(ConfigGlobal, ElementNamesAndChildOrder) {
  CAmGlobalConfig config;
  EXPECT_STREQ(config.GetElementName(), L"AmGlobalConfig");
  EXPECT_STREQ(CAmGlobalConfig::ElementName(), L"AmGlobalConfig");
  CAmSetting setting;
  EXPECT_STREQ(setting.GetElementName(), L"AntiMalwareSetting");
  std::vector<std::string> names;
  // Names of the library's own elements are asked from their classes in the expected list, so the
  // test does not depend on how the library spells them.
  for (XMLObject* child : children_of(config)) names.push_back(narrow(child->GetElementName()));
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "KiteSetting", "QuarantineSetting", "AntiSpywareSetting", "ScanLimitationSetting",
                "ScanOptionSetting", "NexaXSetting",
                narrow(QvaCore::CNotificationConfiguration::ElementName()), "GXNFeedbackSetting",
                narrow(QvaCore::CProxyConfigurations::ElementName()), "ScanCacheSettings",
                "SuspiciousObjects", "QuorixSetting", narrow(QvaCore::CFeatures::ElementName()),
                "FastTrackSetting", "HyperSensitiveModeSetting", "DynamicIntelligenceModeSetting",
                "BSODLoopPreventionSetting", "ResourceControlSetting"}));
  std::vector<std::string> base_names;
  for (XMLObject* child : children_of(setting))
    base_names.push_back(narrow(child->GetElementName()));
  // The plain setting holds exactly the first six children of the global one, in the same order,
  // so those six must stay in front when others are added.
  EXPECT_EQ(base_names, std::vector<std::string>(names.begin(), names.begin() + 6));
  // Compares addresses: the registered child has to be the member itself, or parsed values would
  // end up in an object that nobody reads.
  EXPECT_EQ(children_of(config.blp), std::vector<XMLObject*>{&config.blp.drivers});
  EXPECT_EQ(children_of(config.resourceControl),
            std::vector<XMLObject*>{&config.resourceControl.cpuControl});
  // The name of the elements a list accepts, as opposed to the name of the list.
  EXPECT_STREQ(config.suspiciousObjects.ChildElementName(), L"SuspiciousObject");
  EXPECT_STREQ(config.blp.drivers.ChildElementName(), L"Driver");
}

TEST(ConfigGlobal, DocumentSettingOnlyTheTimeOutLeavesEverythingElse) {
  CAmGlobalConfig config;
  ASSERT_TRUE(config.FromXML(wxT("<AmGlobalConfig timeoutQvamCommandChannel=\"30\"/>"), nullptr));
  EXPECT_EQ(config.timeoutQvamCommandChannel, 30);
  // Built by setting the member directly, so equal printed text means that parsing changed nothing
  // but this one value.
  CAmGlobalConfig expected;
  expected.timeoutQvamCommandChannel = 30;
  EXPECT_EQ(utf8(config.toString(false)), utf8(expected.toString(false)));
}

TEST(ConfigGlobal, ListElementsComeInDocumentOrderWithTheirDefaults) {
  CAmGlobalConfig config;
  // Contains two misplaced Driver elements, one under the root and one among the suspicious
  // objects. The parse must still succeed, and neither may turn up in a list.
  ASSERT_TRUE(config.FromXML(
      wxT("<AmGlobalConfig><Driver name=\"stray\"/><SuspiciousObjects>"
          "<SuspiciousObject id=\"3\" sha1=\"c\"/><Driver name=\"wrong\"/>"
          "<SuspiciousObject id=\"1\" expireTime=\"1767225600000\"/>"
          "<SuspiciousObject id=\"2\"/></SuspiciousObjects>"
          "<BSODLoopPreventionSetting enabled=\"true\"><Drivers><Driver name=\"a\"/>"
          "<Driver name=\"b\" threshold=\"5\"/></Drivers></BSODLoopPreventionSetting>"
          "</AmGlobalConfig>"),
      nullptr));
  std::vector<int> ids;
  for (XMLObject* element : config.suspiciousObjects.Children())
    ids.push_back(static_cast<CAmSuspiciousObject*>(element)->m_id);
  // The identifiers are out of order in the document on purpose; sorting them, or taking in the
  // stray element, would show here.
  EXPECT_EQ(ids, (std::vector<int>{3, 1, 2}));
  auto* second = static_cast<CAmSuspiciousObject*>(
      config.suspiciousObjects.Children().GetFirst()->GetNext()->GetData());
  // Far above the 32-bit range, so the value survives only if it is parsed and stored as a long
  // integer.
  EXPECT_EQ(second->expireTime, 1767225600000LL);
  // Must be fatal, since the next lines follow the list to its second node.
  ASSERT_EQ(config.blp.drivers.Children().GetCount(), 2u);
  auto* a = static_cast<CAmBlpDriver*>(config.blp.drivers.Children().GetFirst()->GetData());
  auto* b =
      static_cast<CAmBlpDriver*>(config.blp.drivers.Children().GetFirst()->GetNext()->GetData());
  EXPECT_EQ(a->name, wxT("a"));
  // Attributes left out of the document keep the constructor's values, here 100 and 1200, while
  // the second driver's explicit 5 replaces the default.
  EXPECT_EQ(a->threshold, 100);
  EXPECT_EQ(a->autoResetSecond, 1200);
  EXPECT_EQ(b->threshold, 5);
  EXPECT_TRUE(config.blp.enabled);
}

// Gives every attribute of the tree a value other than its default, different from attribute to
// attribute.
void fill(CAmGlobalConfig& config) {
  // Runs on across all objects, so that numbers and texts differ throughout the tree and a value
  // that lands in the wrong attribute is noticed.
  int n = 0;
  for (XMLObject* object : all_objects(config)) {
    for (const Attribute& a : attributes_of(*object)) {
      ++n;
      switch (a.type) {
        // A flag has only two states, so it can be made to differ from its default but not from
        // other flags.
        case Type::Flag:
          *static_cast<bool*>(a.value) = !*static_cast<bool*>(a.value);
          break;
        // Gives both signs: attribute 6 becomes -258 and attribute 58 becomes 106. It never gives
        // 0, the usual default, because 300 is not a multiple of 7.
        case Type::Integer:
          *static_cast<int*>(a.value) = n * 7 - 300;
          break;
        // Already at n = 1 the value exceeds a signed 32-bit integer, so any narrowing on the way
        // would show.
        case Type::LongInteger:
          *static_cast<long long*>(a.value) = 4000000000LL * n;
          break;
        // The text holds a non-ASCII letter and characters that XML has to escape inside an
        // attribute, which tests both the encoding and the quoting.
        case Type::Text:
          *static_cast<wxString*>(a.value) =
              wxString::FromUTF8("v\xC3\xA9<&>\"") + wxString::Format("%d", n);
          break;
      }
    }
  }
}

TEST(ConfigGlobal, FilledAndDefaultTreesSurvivePrintAndParse) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled" : "default");
    CAmGlobalConfig config;
    if (filled) {
      add_list_elements(config);
      // Called a second time so that each list has two elements, which the round trip must keep
      // apart and in order.
      add_list_elements(config);
      // The library's own lists get an element as well, so that fill reaches their attributes too.
      config.proxies.AddChild(config.proxies.CreateListElement());
      config.features.AddChild(config.features.CreateListElement());
      // Has to come after the elements are added, since it changes only what is in the tree at
      // that moment.
      fill(config);
    }
    const wxString first = config.toString(false);
    CAmGlobalConfig again;
    ASSERT_TRUE(again.FromXML(first, nullptr));
    EXPECT_EQ(utf8(again.toString(false)), utf8(first));
    // Comparing the two texts is not enough: an attribute that printing leaves out would be
    // missing from both. The objects are therefore compared value by value as well.
    const auto before = all_objects(config);
    const auto after = all_objects(again);
    // Fatal, as is the attribute count below, because the loops index both sides in step.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      const auto x = attributes_of(*before[i]);
      const auto y = attributes_of(*after[i]);
      ASSERT_EQ(x.size(), y.size());
      for (size_t j = 0; j < x.size(); ++j)
        EXPECT_EQ(value_text(x[j]), value_text(y[j])) << x[j].name;
    }
  }
}

TEST(ConfigGlobal, HyperSensitiveModeAndScanCacheAreReusableElements) {
  // The element is parsed as the root of its own document, without a global configuration around
  // it. The flag is written as "1" here, a second accepted spelling beside "true".
  CAmHypersensitiveModeSetting mode;
  ASSERT_TRUE(mode.FromXML(wxT("<HyperSensitiveModeSetting hyperSensitiveModeEnabled=\"1\" "
                               "suspiciousTriggerType=\"2\"/>"),
                           nullptr));
  EXPECT_TRUE(mode.hyperSensitiveModeEnabled);
  EXPECT_EQ(mode.suspiciousTriggerType, 2);
  CAmScanCacheSetting cache;
  ASSERT_TRUE(cache.FromXML(wxT("<ScanCacheSettings maxConcurrentScans=\"4\"/>"), nullptr));
  EXPECT_EQ(cache.maxConcurrentScans, 4);
}

TEST(ConfigGlobal, ClassesAreExportedFromThePlugin) {
  const char* build = std::getenv("QVSP_BUILD");
  // Without the build directory there is no library to inspect, so the test is skipped and does
  // not fail.
  if (!build) GTEST_SKIP() << "QVSP_BUILD names the build directory";
  // Lists the dynamic symbols the library itself defines, with C++ names in readable form. Error
  // output is thrown away; a missing tool or library shows up as empty output instead.
  const std::string command =
      std::string("nm -DC --defined-only ") + build + "/qvsp.so 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  // Longer lines arrive in several pieces, which does no harm because the pieces are joined again
  // in symbols.
  char line[4096];
  while (fgets(line, sizeof line, pipe)) symbols += line;
  pclose(pipe);
  // Needed above all for the last check of the test, which looks for an absence and would pass on
  // empty text.
  ASSERT_FALSE(symbols.empty());
  for (const char* name : {"CAmKITESetting",
                           "CAmQuarantineSetting",
                           "CAmAntiSpywareSetting",
                           "CAmScanLimitationSetting",
                           "CAmScanOptionSetting",
                           "CAmNexaXSetting",
                           "CGXNFeedbackConfiguration",
                           "CAmScanCacheSetting",
                           "CAmSuspiciousObject",
                           "CAmSuspiciousObjects",
                           "CAmQuorixSetting",
                           "CFastTrackSetting",
                           "CAmHypersensitiveModeSetting",
                           "CAmDynamicIntelligenceModeSetting",
                           "CAmBlpDriver",
                           "CAmBlpDrivers",
                           "CAmBlpSetting",
                           "CCpuControlSetting",
                           "CResourceControlSetting",
                           "CAmSetting",
                           "CAmGlobalConfig"}) {
    // For example "QvaPluginAm::CAmSetting::CAmSetting()". Both this and the vtable must be
    // exported before another module can create objects of the class.
    const std::string constructor = std::string("QvaPluginAm::") + name + "::" + name + "()";
    EXPECT_NE(symbols.find(constructor), std::string::npos) << constructor;
    // The line end is part of the search, otherwise the vtable of CAmBlpDrivers would satisfy the
    // check for CAmBlpDriver.
    EXPECT_NE(symbols.find(std::string("vtable for QvaPluginAm::") + name + "\n"),
              std::string::npos)
        << name;
  }
  // The loader is internal to the plugin and must stay out of its dynamic symbols.
  EXPECT_EQ(symbols.find("load_global_config_timeout"), std::string::npos);
}

}  // namespace
