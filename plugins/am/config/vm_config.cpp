// The configuration of one protected machine: each constructor registers its attributes in
// document order (member set to its default, then registered) and then its children.

#include "config/vm_config.h"

namespace QvaPluginAm {

// Assembles the whole configuration document of a machine from small setting objects, with
// CAmVmConfig at the root. The leaf classes register plain attributes, while the root and two of
// the settings also register member objects as children, which gives the document its nesting.
// Members are constructed before the body of the constructor that owns them runs, so a child is
// already complete with its own defaults when it is attached. Registration order decides the
// printed order, so moving a line changes the document. The constructors only set defaults and
// register; they do not check values or relate one setting to another.
CAmBoloRuleSetting::CAmBoloRuleSetting() : XMLObject(false, true) {
  // The switch and the text are independent attributes: the text can be filled while the switch is
  // false, and both are kept as given.
  Bind(L"ruleExclusionEnabled", &ruleExclusionEnabled, false);
  Bind(L"ruleExclusion", &ruleExclusion);
}
CAmBoloRuleSetting::~CAmBoloRuleSetting() = default;

CAmSentrixSetting::CAmSentrixSetting() : XMLObject(false, true) {
  Bind(L"soDetectionEnabled", &soDetectionEnabled, false);
  Bind(L"soSubmissionEnabled", &soSubmissionEnabled, false);
}
CAmSentrixSetting::~CAmSentrixSetting() = default;

CCmdLineException::CCmdLineException() : XMLObject(false, true) {
  // Both texts start empty, so an entry that gives just one of them keeps the other as an empty
  // string.
  Bind(L"subjectImg", &subjectImg);
  Bind(L"cmd", &cmd);
}
CCmdLineException::~CCmdLineException() = default;

CCmdLineExceptions::CCmdLineExceptions() : XMLObjectList(true, false) {}
CCmdLineExceptions::~CCmdLineExceptions() = default;

CAmVigilSetting::CAmVigilSetting() : XMLObject(false, true) {
  Bind(L"pathExclusionEnabled", &pathExclusionEnabled, false);
  Bind(L"pathExclusion", &pathExclusion);
  Bind(L"pathExploitLoadRemoteLibExclusion", &pathExploitLoadRemoteLibExclusion);
  Bind(L"customizedPolicy", &customizedPolicy);
  // An int despite "Enabled" in its name, so its default is 0 rather than false and it can hold
  // more than two values.
  Bind(L"sendAmDetectionToVIGILEnabledLevel", &sendAmDetectionToVIGILEnabledLevel, 0);
  Bind(L"vigilSmbRansomSymptomForceSmbDeny", &vigilSmbRansomSymptomForceSmbDeny, false);
  Bind(L"vigilSmbInplaceEncryptionMonitorAction", &vigilSmbInplaceEncryptionMonitorAction, 0);
  Bind(L"nimbReportBitmaps", &nimbReportBitmaps, 0);
  Bind(L"vigilPemLocalInplaceEncryptionMonitor", &vigilPemLocalInplaceEncryptionMonitor, false);
  // Nests three levels below the root: AmSecurityConfig, BehaviorMonitoringSetting,
  // CmdLineExceptions, then the single CmdLineException entries. The list is declared ahead of the
  // attributes but registered after them.
  AddChild(&cmdLineExceptions);
}
CAmVigilSetting::~CAmVigilSetting() = default;

CAmFileHashSetting::CAmFileHashSetting() : XMLObject(false, true) {
  Bind(L"maxFileHashFileSizeMB", &maxFileHashFileSizeMB, 0);
  // The general switch and the three per-algorithm switches all start false and are stored
  // separately; turning this one on does not change the others.
  Bind(L"fileHashCalculationEnabled", &fileHashCalculationEnabled, false);
  Bind(L"fileHashTypeMD5Enabled", &fileHashTypeMD5Enabled, false);
  Bind(L"fileHashTypeSHA1Enabled", &fileHashTypeSHA1Enabled, false);
  Bind(L"fileHashTypeSHA256Enabled", &fileHashTypeSHA256Enabled, false);
}
CAmFileHashSetting::~CAmFileHashSetting() = default;

CAmQuorixScanSetting::CAmQuorixScanSetting() : XMLObject(false, true) {
  Bind(L"maxScanFileSizeMB", &maxScanFileSizeMB, 0);
  Bind(L"fileSHA1ExclusionEnabled", &fileSHA1ExclusionEnabled, false);
  Bind(L"fileSHA1Exclusion", &fileSHA1Exclusion);
  Bind(L"customGCLListEnabled", &customGCLListEnabled, false);
  Bind(L"customGCLList", &customGCLList);
  // Has no switch of its own, unlike the two texts above, which are each paired with an Enabled
  // attribute.
  Bind(L"customTriggerIDList", &customTriggerIDList);
  Bind(L"peImportTableEnabled", &peImportTableEnabled, false);
  Bind(L"lmParentProcInfoEnabled", &lmParentProcInfoEnabled, false);
}
CAmQuorixScanSetting::~CAmQuorixScanSetting() = default;

CAmKernelExclusionHiddenSetting::CAmKernelExclusionHiddenSetting() : XMLObject(false, true) {
  // The seven attributes of this class are each held as one unsplit text, so the separators inside
  // them pass through this object untouched.
  Bind(L"specialSeparatorExcludedScanProcessFileListForWin",
       &specialSeparatorExcludedScanProcessFileListForWin);
  Bind(L"kenelExcludeFolder", &kenelExcludeFolder);
  Bind(L"kenelExcludeFile", &kenelExcludeFile);
  Bind(L"excludeProcess", &excludeProcess);
  Bind(L"excludeFolderAll", &excludeFolderAll);
  Bind(L"excludeFileAll", &excludeFileAll);
  Bind(L"excludeProcessAll", &excludeProcessAll);
}
CAmKernelExclusionHiddenSetting::~CAmKernelExclusionHiddenSetting() = default;

CSensorDataSetting::CSensorDataSetting() : XMLObject(false, true) {
  Bind(L"sensorIndicatorEnabled", &sensorIndicatorEnabled, false);
  Bind(L"sensorActivityEnabled", &sensorActivityEnabled, false);
  Bind(L"activityDataFormat", &activityDataFormat, 0);
  // An int among mostly bool attributes; a value such as 2 is therefore kept as a number rather
  // than reduced to true.
  Bind(L"activityDebugMode", &activityDebugMode, 0);
  Bind(L"filteringRulesOverride", &filteringRulesOverride);
  Bind(L"h7UdsoEnabled", &h7UdsoEnabled, false);
  Bind(L"k4mzIocEnabled", &k4mzIocEnabled, false);
  Bind(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
  Bind(L"fileDeleteEventEnabled", &fileDeleteEventEnabled, false);
  Bind(L"fileTypesAllSupported", &fileTypesAllSupported, false);
  Bind(L"calculateAllFileHashesEnabled", &calculateAllFileHashesEnabled, false);
  Bind(L"fileChmodEventEnabled", &fileChmodEventEnabled, false);
}
CSensorDataSetting::~CSensorDataSetting() = default;

CAppControl::CAppControl() : XMLObject(false, true) {
  Bind(L"trueFileTypeCheck", &trueFileTypeCheck, false);
}
CAppControl::~CAppControl() = default;

CProtectionLoss::CProtectionLoss() : XMLObject(false, true) {
  // Versions, times and the id are all kept as text, so no date or number format is imposed on
  // them here.
  Bind(L"version", &version);
  Bind(L"engineUpdateTime", &engineUpdateTime);
  Bind(L"configID", &configID);
  Bind(L"inventoryUpdateTime", &inventoryUpdateTime);
  Bind(L"configUpdateTime", &configUpdateTime);
}
CProtectionLoss::~CProtectionLoss() = default;

CAmExclusionCert::CAmExclusionCert() : XMLObject(false, true) {
  Bind(L"sha1", &sha1);
  Bind(L"sha256", &sha256);
  Bind(L"cn", &cn);
}
CAmExclusionCert::~CAmExclusionCert() = default;

CAmExclusionCerts::CAmExclusionCerts() : XMLObjectList(true, false) {}
CAmExclusionCerts::~CAmExclusionCerts() = default;

CAmCertExclusion::CAmCertExclusion() : XMLObject(false, true) {
  Bind(L"enable", &enable, false);
  Bind(L"enableOnDemandQueryCert", &enableOnDemandQueryCert, false);
  // The certificates are registered whether or not enable is true, so a document that has the
  // feature off still keeps its list.
  AddChild(&exclusionCerts);
}
CAmCertExclusion::~CAmCertExclusion() = default;

CAmAmsiExclusion::CAmAmsiExclusion() : XMLObject(false, true) {
  Bind(L"appNameMask", &appNameMask, 0);
}
CAmAmsiExclusion::~CAmAmsiExclusion() = default;

CAmProcessMemoryScanSetting::CAmProcessMemoryScanSetting() : XMLObject(false, true) {
  Bind(L"manualProcessMemoryScanEnabled", &manualProcessMemoryScanEnabled, false);
  Bind(L"realtimeProcessMemoryScanEnabled", &realtimeProcessMemoryScanEnabled, false);
  // The -1 defaults keep an absent value apart from a real zero: a document that gives 0 here
  // leaves 0, while an untouched object holds -1. Elsewhere in these settings the integers start
  // at 0, where the value alone cannot show that difference.
  Bind(L"processMemoryScanDeferTimeInSecond", &processMemoryScanDeferTimeInSecond, -1);
  Bind(L"boloProcessMemoryScanTimeoutInSecond", &boloProcessMemoryScanTimeoutInSecond, -1);
  Bind(L"processMemoryScanScanIntervalInMilliSecond", &processMemoryScanScanIntervalInMilliSecond,
       -1);
  Bind(L"processMemoryScanQueueSize", &processMemoryScanQueueSize, -1);
}
CAmProcessMemoryScanSetting::~CAmProcessMemoryScanSetting() = default;

CAmUMHSetting::CAmUMHSetting() : XMLObject(false, true) {
  Bind(L"compatInitRoutineEnabled", &compatInitRoutineEnabled, false);
}
CAmUMHSetting::~CAmUMHSetting() = default;

CAmVmConfig::CAmVmConfig() : XMLObject(false, true) {
  Bind(L"tenantId", &tenantId, 0);
  Bind(L"asyncFeedbackEnabled", &asyncFeedbackEnabled, false);
  Bind(L"xdrWaveFieldsEnabledLevel", &xdrWaveFieldsEnabledLevel, 0);
  Bind(L"processChainInfoSizeThresholdInKb", &processChainInfoSizeThresholdInKb, 0);
  Bind(L"queryDomainAccountEnabled", &queryDomainAccountEnabled, false);
  Bind(L"slowSpywareCleanEnabled", &slowSpywareCleanEnabled, false);
  Bind(L"slowSpywareCleanTimeoutDenyEnabled", &slowSpywareCleanTimeoutDenyEnabled, false);
  // All 22 member objects are attached here. The first eight follow an order of their own:
  // schedules is declared fifth but printed first, and antiMalwares is declared first but printed
  // third. From boloRule on, the two orders agree. A new member object needs its own AddChild
  // line, since declaring it does not make it part of the document.
  AddChild(&schedules);
  AddChild(&assignments);
  AddChild(&antiMalwares);
  AddChild(&scanFileLists);
  AddChild(&scanFileExtLists);
  AddChild(&scanDirectoryLists);
  // The assignment is printed ahead of the policies whose ids it holds, the reverse of their
  // declaration order.
  AddChild(&scanCachePolicyAssignment);
  AddChild(&scanCachePolicys);
  AddChild(&boloRule);
  AddChild(&sentrix);
  AddChild(&vigil);
  AddChild(&fileHash);
  AddChild(&quorixScan);
  AddChild(&kernelExclusionHidden);
  AddChild(&sensorData);
  AddChild(&appControl);
  AddChild(&protectionLoss);
  AddChild(&certExclusion);
  AddChild(&amsiExclusion);
  // This is the settings object, not the bool of the same name that each CAmConfig carries as an
  // attribute.
  AddChild(&processMemoryScan);
  AddChild(&umh);
  AddChild(&hyperSensitiveMode);
}
// The children are members, so they are destroyed automatically in reverse order of declaration,
// before the XMLObject base; there is nothing to delete by hand.
CAmVmConfig::~CAmVmConfig() = default;

}  // namespace QvaPluginAm
