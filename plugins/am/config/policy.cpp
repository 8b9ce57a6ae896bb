// The policy objects: each constructor registers its attributes in document order (member set to
// its default, then registered).

#include "config/policy.h"

namespace QvaPluginAm {

// Builds the anti-malware configurations, their assignments, the lists they refer to and the scan
// cache policies as objects that the XML library can fill and print. A constructor here hands over
// an attribute's document name together with the member's address, so parsing and printing need no
// per-class code. The members have no initialisers in the class, so a bool or int that gets no
// Bind line would hold an indeterminate value. Base constructors run first, which puts inherited
// attributes such as "id" and "name" ahead of those added here. List classes register no
// attributes and take their element type from the class declaration.
CAmConfig::CAmConfig() : CIdNameObject(true) {
  Bind(L"filesToScan", &filesToScan, 0);
  Bind(L"scanFileExtList", &scanFileExtList, 0);
  Bind(L"scanNetworkDirectory", &scanNetworkDirectory, false);
  Bind(L"scanFilesActivity", &scanFilesActivity, 0);
  Bind(L"scanCompressed", &scanCompressed, false);
  Bind(L"scanCompressedSmaller", &scanCompressedSmaller, 0);
  Bind(L"scanCompressedNumberOfFiles", &scanCompressedNumberOfFiles, 0);
  Bind(L"scanCompressedLayer", &scanCompressedLayer, 0);
  Bind(L"scanOle", &scanOle, false);
  Bind(L"scanOleExploit", &scanOleExploit, false);
  Bind(L"scanOleLayer", &scanOleLayer, 0);
  // These five attributes hold ids of lists kept elsewhere in the document, not the lists
  // themselves. They start at 0, and nothing here checks that an id matches an existing list.
  Bind(L"scanDirList", &scanDirList, 0);
  Bind(L"excludedScanDirList", &excludedScanDirList, 0);
  Bind(L"excludedScanFileList", &excludedScanFileList, 0);
  Bind(L"excludedScanFileExtList", &excludedScanFileExtList, 0);
  Bind(L"excludedScanProcessFileList", &excludedScanProcessFileList, 0);
  Bind(L"processWildcardExclusionEnabled", &processWildcardExclusionEnabled, false);
  Bind(L"scanAction", &scanAction, 0);
  Bind(L"scanCustomAction1", &scanCustomAction1, 0);
  Bind(L"scanCustomAction2", &scanCustomAction2, 0);
  Bind(L"unScannableFileAction", &unScannableFileAction, 0);
  Bind(L"scanCustomActionForVirus", &scanCustomActionForVirus, 0);
  Bind(L"scanCustomActionForTrojan", &scanCustomActionForTrojan, 0);
  Bind(L"scanCustomActionForPacker", &scanCustomActionForPacker, 0);
  Bind(L"scanCustomActionForSpyware", &scanCustomActionForSpyware, 0);
  Bind(L"scanCustomActionForGeneric", &scanCustomActionForGeneric, 0);
  Bind(L"scanCustomActionForNexaxPattern", &scanCustomActionForNexaxPattern, 0);
  Bind(L"scanCustomActionForCookie", &scanCustomActionForCookie, 0);
  Bind(L"scanCustomActionForOtherThreat", &scanCustomActionForOtherThreat, 0);
  Bind(L"enableSnarex", &enableSnarex, false);
  Bind(L"enableSpywareScan", &enableSpywareScan, false);
  Bind(L"cpuUsage", &cpuUsage, 0);
  Bind(L"cpuLimit", &cpuLimit, 0);
  Bind(L"scanCustomActionForBoloLevel1", &scanCustomActionForBoloLevel1, 0);
  Bind(L"scanCustomActionForBoloLevel2", &scanCustomActionForBoloLevel2, 0);
  Bind(L"scanCustomActionForBoloLevel3", &scanCustomActionForBoloLevel3, 0);
  Bind(L"scanCustomActionForBoloLevel4", &scanCustomActionForBoloLevel4, 0);
  Bind(L"enableBoloDetection", &enableBoloDetection, false);
  Bind(L"boloDetectionLevel", &boloDetectionLevel, 0);
  Bind(L"correlativeScan", &correlativeScan, false);
  Bind(L"suspiciousActivityDetection", &suspiciousActivityDetection, false);
  Bind(L"ransomwareDetection", &ransomwareDetection, false);
  Bind(L"documentRecovery", &documentRecovery, false);
  Bind(L"realtimeMemoryScan", &realtimeMemoryScan, false);
  Bind(L"antiExploit", &antiExploit, false);
  Bind(L"suspiciousBehaviorEnabled", &suspiciousBehaviorEnabled, false);
  Bind(L"quorixScanEnabled", &quorixScanEnabled, false);
  Bind(L"scanCustomActionForQuorix", &scanCustomActionForQuorix, 0);
  Bind(L"quorixBehaviorEnabled", &quorixBehaviorEnabled, false);
  Bind(L"vigilUrgentDetectionEnabled", &vigilUrgentDetectionEnabled, false);
  Bind(L"lumoEnabled", &lumoEnabled, false);
  Bind(L"amsiScriptScanEnabled", &amsiScriptScanEnabled, false);
  // Starts at 1, whereas the other scanCustomAction attributes start at 0. Aligning it with them
  // would change what a configuration holds when its document leaves the attribute out.
  Bind(L"scanCustomActionForAmsiScriptScan", &scanCustomActionForAmsiScriptScan, 1);
  Bind(L"amsiFileScanEnabled", &amsiFileScanEnabled, false);
  Bind(L"scanCustomActionForBehaviorMonitor", &scanCustomActionForBehaviorMonitor, 0);
  Bind(L"lumoReportEnabled", &lumoReportEnabled, false);
  Bind(L"normalObjectEnabled", &normalObjectEnabled, false);
  Bind(L"greyDetectionEnabled", &greyDetectionEnabled, false);
  Bind(L"greyProtectionEnabled", &greyProtectionEnabled, false);
  Bind(L"forceGreyProtectionEnabled", &forceGreyProtectionEnabled, false);
  // The one switch in this class that starts true: an element without this attribute has it on,
  // and a document must say false to turn it off.
  Bind(L"processMemoryScan", &processMemoryScan, true);
  Bind(L"processMemoryScanAction", &processMemoryScanAction, 0);
  Bind(L"syncSensorSection", &syncSensorSection, false);
  Bind(L"asyncSensorSection", &asyncSensorSection, false);
  Bind(L"nonCriticalThreatDetection", &nonCriticalThreatDetection, false);
  Bind(L"nonCriticalAggressiveDetection", &nonCriticalAggressiveDetection, false);
  // From here on the default is -1, so a level that was never given differs from an explicit 0.
  // With detectionLevel set to 0 and preventionLevel left out, the object holds 0 and -1.
  Bind(L"detectionLevel", &detectionLevel, -1);
  Bind(L"preventionLevel", &preventionLevel, -1);
  Bind(L"mlDetectionLevel", &mlDetectionLevel, -1);
  Bind(L"mlPreventionLevel", &mlPreventionLevel, -1);
  Bind(L"bmDetectionLevel", &bmDetectionLevel, -1);
  Bind(L"bmPreventionLevel", &bmPreventionLevel, -1);
  Bind(L"amsiDetectionLevel", &amsiDetectionLevel, -1);
  Bind(L"amsiPreventionLevel", &amsiPreventionLevel, -1);
  Bind(L"pmsDetectionLevel", &pmsDetectionLevel, -1);
  Bind(L"pmsPreventionLevel", &pmsPreventionLevel, -1);
}
CAmConfig::~CAmConfig() = default;

// Registers nothing, since the list macro in the class names CAmConfig as the element type. The
// same two flags are passed by every list class here.
CAmConfigs::CAmConfigs() : XMLObjectList(true, false) {}
CAmConfigs::~CAmConfigs() = default;

// Derives from XMLObject directly, so an assignment has no "id" or "name" of its own and points to
// its configuration through antiMalwareId.
CAmAssignment::CAmAssignment() : XMLObject(false, true) {
  Bind(L"antiMalwareId", &antiMalwareId, 0);
  Bind(L"antiMalwareType", &antiMalwareType, 0);
  Bind(L"antiMalwareRealTimePriority", &antiMalwareRealTimePriority, 0);
  Bind(L"antiMalwareRealTimeScheduleId", &antiMalwareRealTimeScheduleId, 0);
}
CAmAssignment::~CAmAssignment() = default;

CAmAssignments::CAmAssignments() : XMLObjectList(true, false) {}
CAmAssignments::~CAmAssignments() = default;

// The base constructor has already registered "items" for m_items when this body runs, which is
// what makes the inherited registration the first and this one the second.
CAmScanDirectoryList::CAmScanDirectoryList() { Bind(L"items", &items); }
CAmScanDirectoryList::~CAmScanDirectoryList() = default;

CAmScanDirectoryLists::CAmScanDirectoryLists() : XMLObjectList(true, false) {}
CAmScanDirectoryLists::~CAmScanDirectoryLists() = default;

// Adds no attribute: "id", "name" and "items" all come from the base class, and "items" is
// registered once here, unlike in CAmScanDirectoryList.
CAmScanFileExtList::CAmScanFileExtList() = default;
CAmScanFileExtList::~CAmScanFileExtList() = default;

CAmScanFileExtLists::CAmScanFileExtLists() : XMLObjectList(true, false) {}
CAmScanFileExtLists::~CAmScanFileExtLists() = default;

CAmScanFileList::CAmScanFileList() = default;
CAmScanFileList::~CAmScanFileList() = default;

CAmScanFileLists::CAmScanFileLists() : XMLObjectList(true, false) {}
CAmScanFileLists::~CAmScanFileLists() = default;

CAmScanCachePolicy::CAmScanCachePolicy() : CIdNameObject(true) {
  Bind(L"useUSN", &useUSN, false);
  Bind(L"expiryTimeSecs", &expiryTimeSecs, 0);
  // The two texts need no default argument because a wxString constructs itself empty; a bool or
  // int has no such starting value.
  Bind(L"includes", &includes);
  Bind(L"excludes", &excludes);
}
CAmScanCachePolicy::~CAmScanCachePolicy() = default;

CAmScanCachePolicys::CAmScanCachePolicys() : XMLObjectList(true, false) {}
CAmScanCachePolicys::~CAmScanCachePolicys() = default;

// Inherits "id" and "name" although the document holds a single such element. Its own attributes
// are policy ids that start at 0, and they are not checked against the policies in the list.
CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : CIdNameObject(true) {
  Bind(L"amScheduled", &amScheduled, 0);
  Bind(L"amOnDemand", &amOnDemand, 0);
  Bind(L"im", &im, 0);
  Bind(L"amRealTime", &amRealTime, 0);
}
CAmScanCachePolicyAssignment::~CAmScanCachePolicyAssignment() = default;

}  // namespace QvaPluginAm
