// The global configuration document: each constructor registers its attributes in document order
// (member set to its default, then registered) and then its children.

#include "config/global_config.h"

namespace QvaPluginAm {

// The header gives the bool and int members no initializer, so the default passed as the third
// argument to Bind is their first value. A string bound without one starts out empty, as wxString
// constructs it.
CAmKITESetting::CAmKITESetting() : XMLObject(false, true) {
  Bind(L"smartScanEnabled", &smartScanEnabled, false);
  // The name is plural, but this is one attribute held in one string. Nothing in the class splits
  // it, so the separator is a matter for the code that reads it.
  Bind(L"smartScanServers", &smartScanServers);
  Bind(L"useGlobalScanServer", &useGlobalScanServer, false);
  Bind(L"globalScanServer", &globalScanServer);
  // A flag named in the negative: going by its name, the default false leaves the peer check on.
  // Turning the default to true would reverse what a fresh object asks for.
  Bind(L"disableVerifyPeer", &disableVerifyPeer, false);
  Bind(L"smartScanProxyIDForGlobal", &smartScanProxyIDForGlobal, 0);
  Bind(L"smartScanAllowFallbackToGlobal", &smartScanAllowFallbackToGlobal, false);
  // The only numeric default in this element that is not 0: a fresh object holds 1 here, while its
  // proxy ID and port hold 0.
  Bind(L"smartScanServerCheckTimes", &smartScanServerCheckTimes, 1);
  Bind(L"proxyHost", &proxyHost);
  Bind(L"proxyEnable", &proxyEnable, false);
  Bind(L"proxyUser", &proxyUser);
  Bind(L"proxyPasswd", &proxyPasswd);
  Bind(L"proxyAuth", &proxyAuth, false);
  Bind(L"proxyPort", &proxyPort, 0);
}
// Defaulted here and not inside the class, so the code that destroys the string members is built
// once, in this source file, and users of the header only call it. The destructors below follow
// the same pattern.
CAmKITESetting::~CAmKITESetting() = default;

CAmQuarantineSetting::CAmQuarantineSetting() : XMLObject(false, true) {
  Bind(L"maxQuarantinedSpaceMB", &maxQuarantinedSpaceMB, 0);
  Bind(L"maxGuestQuarantinedSpaceMB", &maxGuestQuarantinedSpaceMB, 0);
  // Counts bytes by its name, while the two limits above count megabytes, so the value 10 stands
  // for 10 MB there and 10 bytes here. The class converts nothing between the two units.
  Bind(L"maxQuarantinedFileSizeBytes", &maxQuarantinedFileSizeBytes, 0);
  Bind(L"enableAutoPurgeQuarantinedFolder", &enableAutoPurgeQuarantinedFolder, false);
}
CAmQuarantineSetting::~CAmQuarantineSetting() = default;

CAmAntiSpywareSetting::CAmAntiSpywareSetting() : XMLObject(false, true) {
  Bind(L"approvedListEnabled", &approvedListEnabled, false);
  Bind(L"approvedSpywares", &approvedSpywares);
}
CAmAntiSpywareSetting::~CAmAntiSpywareSetting() = default;

CAmScanLimitationSetting::CAmScanLimitationSetting() : XMLObject(false, true) {
  Bind(L"maxFileScanSize", &maxFileScanSize, 0);
  Bind(L"multiThreadScan", &multiThreadScan, false);
  Bind(L"multiThreadScanCount", &multiThreadScanCount, 0);
}
CAmScanLimitationSetting::~CAmScanLimitationSetting() = default;

CAmScanOptionSetting::CAmScanOptionSetting() : XMLObject(false, true) {
  Bind(L"enablePavoRTSWriteEventDeferredScan", &enablePavoRTSWriteEventDeferredScan, false);
  Bind(L"enableWriteDeferredScan", &enableWriteDeferredScan, false);
  Bind(L"skipFileSystemTypeListForOnDemandScan", &skipFileSystemTypeListForOnDemandScan);
  Bind(L"skipFileSystemTypeListForRTScan", &skipFileSystemTypeListForRTScan);
  Bind(L"disabledWindowsEyesEventIDList", &disabledWindowsEyesEventIDList);
  Bind(L"eventDenyListEnabled", &eventDenyListEnabled, false);
  Bind(L"nexaRationalScanMode", &nexaRationalScanMode, 0);
  // The one flag in this element that starts as true, so a document has to carry the attribute
  // with a false value to switch it off.
  Bind(L"enableDeleteActionBackup", &enableDeleteActionBackup, true);
}
CAmScanOptionSetting::~CAmScanOptionSetting() = default;

CAmNexaXSetting::CAmNexaXSetting() : XMLObject(false, true) {
  Bind(L"scanEnabled", &scanEnabled, false);
  Bind(L"fetchPatternWithNewAuid", &fetchPatternWithNewAuid, false);
  Bind(L"whiteParentProcessEnabled", &whiteParentProcessEnabled, false);
  Bind(L"enableNexaxAssessmentMode", &enableNexaxAssessmentMode, false);
}
CAmNexaXSetting::~CAmNexaXSetting() = default;

CGXNFeedbackConfiguration::CGXNFeedbackConfiguration() : XMLObject(false, true) {
  Bind(L"enableFeedback", &enableFeedback, false);
  Bind(L"forceDisableTallyFeedback", &forceDisableTallyFeedback, false);
  Bind(L"industryType", &industryType, 0);
  // The spelling of this name and of the two Inteval names below is part of the document format. A
  // changed string would no longer match the documents that carry the attribute.
  Bind(L"enableSuspiciusFileFeedback", &enableSuspiciusFileFeedback, false);
  Bind(L"feedbackIntevalByMinutes", &feedbackIntevalByMinutes, 0);
  Bind(L"feedbackIntevalByThreats", &feedbackIntevalByThreats, 0);
  Bind(L"bandwidthLimitation", &bandwidthLimitation, 0);
  Bind(L"parentGuid", &parentGuid);
  Bind(L"proxyId", &proxyId, 0);
}
CGXNFeedbackConfiguration::~CGXNFeedbackConfiguration() = default;

// The defaults set here apply under either parent element that holds this class, so changing one
// for the global configuration changes it for the scan settings too.
CAmScanCacheSetting::CAmScanCacheSetting() : XMLObject(false, true) {
  Bind(L"maxEntriesAM", &maxEntriesAM, 0);
  Bind(L"maxEntriesAMRT", &maxEntriesAMRT, 0);
  Bind(L"maxEntriesIM", &maxEntriesIM, 0);
  Bind(L"maxConcurrentScans", &maxConcurrentScans, 0);
}
CAmScanCacheSetting::~CAmScanCacheSetting() = default;

// CIdNameObject is constructed first and brings the identifier and the name, so only the further
// attributes are registered here. ruleName is an attribute of its own, apart from that inherited
// name.
CAmSuspiciousObject::CAmSuspiciousObject() : CIdNameObject(true) {
  Bind(L"ruleName", &ruleName);
  Bind(L"filterCRC", &filterCRC);
  Bind(L"sha1", &sha1);
  Bind(L"detectedAction", &detectedAction, 0);
  Bind(L"sourceType", &sourceType, 0);
  Bind(L"expireTime", &expireTime, 0);
}
CAmSuspiciousObject::~CAmSuspiciousObject() = default;

// Binds no attributes and adds no items; the class of its items is named by QVA_XML_LIST in the
// header. The two flags are the reverse of those that the single elements pass to XMLObject, so
// neither pair can be copied to the other kind of class.
CAmSuspiciousObjects::CAmSuspiciousObjects() : XMLObjectList(true, false) {}
CAmSuspiciousObjects::~CAmSuspiciousObjects() = default;

CAmQuorixSetting::CAmQuorixSetting() : XMLObject(false, true) {
  Bind(L"quorixServer", &quorixServer);
  Bind(L"quorixBehaviorServer", &quorixBehaviorServer);
  Bind(L"quorixProxyIDForGlobal", &quorixProxyIDForGlobal, 0);
}
CAmQuorixSetting::~CAmQuorixSetting() = default;

CFastTrackSetting::CFastTrackSetting() : XMLObject(false, true) {
  // Text and not a number, so a fresh object holds the empty string here, and a reader has to
  // expect that beside the real states.
  Bind(L"status", &status);
  Bind(L"durationSecond", &durationSecond, 0);
  Bind(L"uploadIntervalSecond", &uploadIntervalSecond, 0);
  Bind(L"startTime", &startTime, 0);
}
CFastTrackSetting::~CFastTrackSetting() = default;

CAmHypersensitiveModeSetting::CAmHypersensitiveModeSetting() : XMLObject(false, true) {
  Bind(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
  Bind(L"suspiciousTriggerType", &suspiciousTriggerType, 0);
}
CAmHypersensitiveModeSetting::~CAmHypersensitiveModeSetting() = default;

CAmDynamicIntelligenceModeSetting::CAmDynamicIntelligenceModeSetting() : XMLObject(false, true) {
  Bind(L"enabled", &enabled, false);
}
CAmDynamicIntelligenceModeSetting::~CAmDynamicIntelligenceModeSetting() = default;

CAmBlpDriver::CAmBlpDriver() : XMLObject(false, true) {
  Bind(L"name", &name);
  Bind(L"enabled", &enabled, false);
  // A fresh driver entry is disabled but already has working numbers: threshold 100 and a reset
  // after 1200, which is 20 minutes if the unit is seconds, as the name says.
  Bind(L"threshold", &threshold, 100);
  Bind(L"autoResetSecond", &autoResetSecond, 1200);
}
CAmBlpDriver::~CAmBlpDriver() = default;

CAmBlpDrivers::CAmBlpDrivers() : XMLObjectList(true, false) {}
CAmBlpDrivers::~CAmBlpDrivers() = default;

CAmBlpSetting::CAmBlpSetting() : XMLObject(false, true) {
  Bind(L"enabled", &enabled, false);
  Bind(L"resetTimestamp", &resetTimestamp);
  // The same number as the default of each driver's own autoResetSecond, but written separately.
  // Changing it here leaves the drivers at 1200, since this class does not pass its value down to
  // the list.
  Bind(L"autoResetSecond", &autoResetSecond, 1200);
  // The list is a member, so it is fully constructed before this body runs, and its address stays
  // valid as long as this object lives.
  AddChild(&drivers);
}
CAmBlpSetting::~CAmBlpSetting() = default;

CCpuControlSetting::CCpuControlSetting() : XMLObject(false, true) {
  Bind(L"preciseControlEnabled", &preciseControlEnabled, false);
  Bind(L"irixModeEnabled", &irixModeEnabled, false);
  Bind(L"limit", &limit, 0);
}
CCpuControlSetting::~CCpuControlSetting() = default;

// This element has no attributes of its own; it only places the CPU settings one level deeper in
// the document.
CResourceControlSetting::CResourceControlSetting() : XMLObject(false, true) {
  AddChild(&cpuControl);
}
CResourceControlSetting::~CResourceControlSetting() = default;

// This body runs before the one of CAmGlobalConfig, which is why these six children are registered
// ahead of the twelve added there.
CAmSetting::CAmSetting() : XMLObject(false, true) {
  AddChild(&kite);
  AddChild(&quarantine);
  AddChild(&antiSpyware);
  AddChild(&scanLimitation);
  AddChild(&scanOption);
  AddChild(&nexaX);
}
CAmSetting::~CAmSetting() = default;

// No base is named here, so the default constructor of CAmSetting runs first and registers its six
// children before any attribute below. The document order does not suffer, because XML keeps
// attributes in the start tag, ahead of all child elements.
CAmGlobalConfig::CAmGlobalConfig() {
  Bind(L"agentHardening", &agentHardening, false);
  Bind(L"agentHardenPassword", &agentHardenPassword);
  Bind(L"qvmGUID", &qvmGUID);
  Bind(L"agentGUID", &agentGUID);
  Bind(L"timeoutEpsecScanRequest", &timeoutEpsecScanRequest, 0);
  Bind(L"timeoutQvamCommandChannel", &timeoutQvamCommandChannel, 0);
  Bind(L"sapFeatureOn", &sapFeatureOn, false);
  Bind(L"enableTallyQuery", &enableTallyQuery, false);
  Bind(L"tallyUseGlobalServer", &tallyUseGlobalServer, false);
  Bind(L"tallyServer", &tallyServer);
  Bind(L"tallyProxyIDForGlobal", &tallyProxyIDForGlobal, 0);
  Bind(L"qvmProxyIDForGlobal", &qvmProxyIDForGlobal, 0);
  Bind(L"enableMeshQuery", &enableMeshQuery, false);
  Bind(L"meshUseGlobalServer", &meshUseGlobalServer, false);
  Bind(L"meshServer", &meshServer);
  Bind(L"meshProxyIDForGlobal", &meshProxyIDForGlobal, 0);
  Bind(L"enablePavoRealtimeScanSystemClean", &enablePavoRealtimeScanSystemClean, false);
  Bind(L"disablePavoCommonScanCache", &disablePavoCommonScanCache, false);
  Bind(L"enableSparseFilePavoScan", &enableSparseFilePavoScan, false);
  Bind(L"additionalTallySafetyNetErrCode", &additionalTallySafetyNetErrCode);
  Bind(L"enableEngineUpdate", &enableEngineUpdate, false);
  Bind(L"databaseKey", &databaseKey);
  Bind(L"maxSelfExtractRTScanSizeMB", &maxSelfExtractRTScanSizeMB, 0);
  Bind(L"enableKRSignedProcessExclusion", &enableKRSignedProcessExclusion, false);
  Bind(L"enableWildcardExclusion", &enableWildcardExclusion, false);
  Bind(L"disablePavoFileCopyCache", &disablePavoFileCopyCache, false);
  Bind(L"disablePavoRemoteNonPEFileScan", &disablePavoRemoteNonPEFileScan, false);
  Bind(L"agentVersion", &agentVersion);
  Bind(L"hostId", &hostId, 0);
  Bind(L"hostGuid", &hostGuid);
  Bind(L"hostName", &hostName);
  Bind(L"tenantId", &tenantId, 0);
  Bind(L"tenantGuid", &tenantGuid);
  Bind(L"tenantName", &tenantName);
  Bind(L"enableWindowsAMSIEventProvider", &enableWindowsAMSIEventProvider, false);
  Bind(L"enableWindowsResumeThreadsForDriverUnload", &enableWindowsResumeThreadsForDriverUnload,
       false);
  // A string, unlike hostId and tenantId, so its unset value is empty text and not 0. A test for a
  // missing value written for those two does not carry over.
  Bind(L"companyId", &companyId);
  Bind(L"enableImRealtime", &enableImRealtime, false);
  Bind(L"threadPoolMode", &threadPoolMode, 0);
  Bind(L"enableContainerFileOnAccessScan", &enableContainerFileOnAccessScan, false);
  Bind(L"enableDriverFallback", &enableDriverFallback, false);
  Bind(L"deviceControlConfig", &deviceControlConfig);
  Bind(L"enableCleanScanTempFilesOnPatternUpdate", &enableCleanScanTempFilesOnPatternUpdate, false);
  Bind(L"enableAmRtsAsyncScanAction", &enableAmRtsAsyncScanAction, false);
  Bind(L"enableWindowsNotifierAMPPL", &enableWindowsNotifierAMPPL, false);
  Bind(L"lynHostGUID", &lynHostGUID);
  Bind(L"lynTenantGUID", &lynTenantGUID);
  Bind(L"lynInvUrl", &lynInvUrl);
  Bind(L"lynHardcodeDeviceKey", &lynHardcodeDeviceKey);
  Bind(L"lynDeviceKey", &lynDeviceKey);
  Bind(L"lynBackendUrl", &lynBackendUrl);
  Bind(L"lynDeviceID", &lynDeviceID);
  Bind(L"lynServerKey", &lynServerKey);
  Bind(L"patternRingID", &patternRingID, 0);
  Bind(L"patternRingPaused", &patternRingPaused, false);
  // Kept as text, although smartSleepLevel and eventSourceMode next to it are numbers. This class
  // neither parses it nor checks a range.
  Bind(L"cpuUsage", &cpuUsage);
  Bind(L"smartSleepLevel", &smartSleepLevel, 0);
  Bind(L"eventSourceMode", &eventSourceMode, 0);
  Bind(L"enableQueryUserSid", &enableQueryUserSid, false);
  Bind(L"lynIsSPC", &lynIsSPC, false);
  Bind(L"sysRootCA", &sysRootCA);
  Bind(L"filterDriverVer", &filterDriverVer);
  Bind(L"vfsFilterDriverVer", &vfsFilterDriverVer);
  Bind(L"useRustAC", &useRustAC, false);

  // These calls continue after the six children of CAmSetting, so notification is the seventh
  // child and resourceControl the eighteenth. A child member added to the class needs its own call
  // here, or the object exists without being part of the document.
  AddChild(&notification);
  AddChild(&feedback);
  AddChild(&proxies);
  AddChild(&scanCache);
  AddChild(&suspiciousObjects);
  AddChild(&quorix);
  AddChild(&features);
  AddChild(&fastTrack);
  AddChild(&hyperSensitiveMode);
  AddChild(&dynamicIntelligenceMode);
  AddChild(&blp);
  AddChild(&resourceControl);
}
// Destroys the twelve children of this class, the last declared first, then runs the destructor of
// CAmSetting for the other six, and the XMLObject base goes last. That base destructor must
// therefore not use the registered children, which are gone by then.
CAmGlobalConfig::~CAmGlobalConfig() = default;

}  // namespace QvaPluginAm
