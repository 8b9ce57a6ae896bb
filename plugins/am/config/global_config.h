#pragma once

// The global configuration document "AmGlobalConfig": agent-wide anti-malware settings. Each
// class is one element; its members are its attributes, named as they are in the document, and
// its member children. A default-constructed object holds every default.

#include <wx/string.h>

#include "export.h"
#include "qvacore/xmlclasses.h"
#include "qvacore/xmlobject.h"

namespace QvaPluginAm {

// "KiteSetting": scan servers and their proxy.
class QVSP_EXPORT CAmKITESetting : public QvaCore::XMLObject {
  // The class has no access label of its own, and a C++ class starts out private. The public
  // access that parents need to construct this object comes from the macro, so it has to stay
  // ahead of the declarations below. The same holds for the other classes here.
  QVA_XML_ELEMENT(L"KiteSetting")
  CAmKITESetting();
  // The override compiles only because the destructor of the base is virtual, so deleting the
  // object through a base pointer also destroys the strings declared here.
  ~CAmKITESetting() override;

  bool smartScanEnabled;
  wxString smartScanServers;
  bool useGlobalScanServer;
  wxString globalScanServer;
  bool disableVerifyPeer;
  // Only a number; no proxy object is reached from here. The element also spells out a proxy field
  // by field from proxyHost on, and the class does not rank one over the other, so that choice
  // lies with the reader.
  int smartScanProxyIDForGlobal;
  bool smartScanAllowFallbackToGlobal;
  int smartScanServerCheckTimes;
  wxString proxyHost;
  bool proxyEnable;
  wxString proxyUser;
  wxString proxyPasswd;
  bool proxyAuth;
  int proxyPort;
};

// "QuarantineSetting".
class QVSP_EXPORT CAmQuarantineSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"QuarantineSetting")
  CAmQuarantineSetting();
  ~CAmQuarantineSetting() override;

  int maxQuarantinedSpaceMB;
  int maxGuestQuarantinedSpaceMB;
  // Where int has 32 bits, this ends at 2147483647, one byte below 2 GiB. The two members above
  // count in megabytes and reach far larger sizes with the same type.
  int maxQuarantinedFileSizeBytes;
  bool enableAutoPurgeQuarantinedFolder;
};

// "AntiSpywareSetting".
class QVSP_EXPORT CAmAntiSpywareSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AntiSpywareSetting")
  CAmAntiSpywareSetting();
  ~CAmAntiSpywareSetting() override;

  bool approvedListEnabled;
  // Independent of approvedListEnabled: the text can be filled while the flag is false, and
  // nothing here clears it, so a reader has to test the flag first.
  wxString approvedSpywares;
};

// "ScanLimitationSetting".
class QVSP_EXPORT CAmScanLimitationSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ScanLimitationSetting")
  CAmScanLimitationSetting();
  ~CAmScanLimitationSetting() override;

  int maxFileScanSize;
  bool multiThreadScan;
  // Not tied to multiThreadScan by this class. A fresh object has the flag false and the count 0,
  // and setting the flag alone leaves the count at 0.
  int multiThreadScanCount;
};

// "ScanOptionSetting".
class QVSP_EXPORT CAmScanOptionSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ScanOptionSetting")
  CAmScanOptionSetting();
  ~CAmScanOptionSetting() override;

  bool enablePavoRTSWriteEventDeferredScan;
  bool enableWriteDeferredScan;
  // The on-demand and real-time lists are separate strings, so a file system type meant for both
  // has to be named in both.
  wxString skipFileSystemTypeListForOnDemandScan;
  wxString skipFileSystemTypeListForRTScan;
  wxString disabledWindowsEyesEventIDList;
  bool eventDenyListEnabled;
  int nexaRationalScanMode;
  bool enableDeleteActionBackup;
};

// "NexaXSetting".
class QVSP_EXPORT CAmNexaXSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"NexaXSetting")
  CAmNexaXSetting();
  ~CAmNexaXSetting() override;

  bool scanEnabled;
  bool fetchPatternWithNewAuid;
  bool whiteParentProcessEnabled;
  bool enableNexaxAssessmentMode;
};

// "GXNFeedbackSetting": feedback settings.
class QVSP_EXPORT CGXNFeedbackConfiguration : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"GXNFeedbackSetting")
  CGXNFeedbackConfiguration();
  ~CGXNFeedbackConfiguration() override;

  bool enableFeedback;
  bool forceDisableTallyFeedback;
  int industryType;
  bool enableSuspiciusFileFeedback;
  int feedbackIntevalByMinutes;
  int feedbackIntevalByThreats;
  int bandwidthLimitation;
  wxString parentGuid;
  int proxyId;
};

// "ScanCacheSettings"; also a child of "ScanSettings".
class QVSP_EXPORT CAmScanCacheSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ScanCacheSettings")
  CAmScanCacheSetting();
  ~CAmScanCacheSetting() override;

  // The three entry limits are separate numbers, each starting at 0; the class keeps no total and
  // does not compare them.
  int maxEntriesAM;
  int maxEntriesAMRT;
  int maxEntriesIM;
  int maxConcurrentScans;
};

// "SuspiciousObject": one object to block, with the library's identifier and name.
class QVSP_EXPORT CAmSuspiciousObject : public QvaCore::CIdNameObject {
  QVA_XML_ELEMENT(L"SuspiciousObject")
  CAmSuspiciousObject();
  ~CAmSuspiciousObject() override;

  wxString ruleName;
  wxString filterCRC;
  wxString sha1;
  int detectedAction;
  int sourceType;
  // Wider than the int members above: a value such as 4102444800 fits here but not in 32 bits, so
  // code that copies it must keep the wider type.
  long long expireTime;
};

// "SuspiciousObjects": list of "SuspiciousObject".
class QVSP_EXPORT CAmSuspiciousObjects : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"SuspiciousObjects", CAmSuspiciousObject)
  CAmSuspiciousObjects();
  ~CAmSuspiciousObjects() override;
};

// "QuorixSetting": the two servers of the Quorix service and their proxy.
class QVSP_EXPORT CAmQuorixSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"QuorixSetting")
  CAmQuorixSetting();
  ~CAmQuorixSetting() override;

  wxString quorixServer;
  wxString quorixBehaviorServer;
  int quorixProxyIDForGlobal;
};

// "FastTrackSetting".
class QVSP_EXPORT CFastTrackSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"FastTrackSetting")
  CFastTrackSetting();
  ~CFastTrackSetting() override;

  wxString status;
  long long durationSecond;
  long long uploadIntervalSecond;
  long long startTime;
};

// "HyperSensitiveModeSetting"; a child of both "AmGlobalConfig" and "AmSecurityConfig".
class QVSP_EXPORT CAmHypersensitiveModeSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"HyperSensitiveModeSetting")
  CAmHypersensitiveModeSetting();
  ~CAmHypersensitiveModeSetting() override;

  bool hyperSensitiveModeEnabled;
  int suspiciousTriggerType;
};

// "DynamicIntelligenceModeSetting".
class QVSP_EXPORT CAmDynamicIntelligenceModeSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"DynamicIntelligenceModeSetting")
  CAmDynamicIntelligenceModeSetting();
  ~CAmDynamicIntelligenceModeSetting() override;

  bool enabled;
};

// "Driver": crash-loop prevention of one driver.
class QVSP_EXPORT CAmBlpDriver : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"Driver")
  CAmBlpDriver();
  ~CAmBlpDriver() override;

  wxString name;
  bool enabled;
  // This class sets no bounds, so code that counts against the threshold has to decide for itself
  // what 0 or a negative number means.
  int threshold;
  int autoResetSecond;
};

// "Drivers": list of "Driver".
class QVSP_EXPORT CAmBlpDrivers : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"Drivers", CAmBlpDriver)
  CAmBlpDrivers();
  ~CAmBlpDrivers() override;
};

// "BSODLoopPreventionSetting": the crash-loop prevention for the drivers it lists.
class QVSP_EXPORT CAmBlpSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"BSODLoopPreventionSetting")
  CAmBlpSetting();
  ~CAmBlpSetting() override;

  // Declared ahead of the attributes, so it is constructed before them. This has no effect on the
  // document, whose order follows the calls in the constructor and not the order of the members.
  CAmBlpDrivers drivers;
  // Separate from the flag of the same name in each driver. Both start as false and the class does
  // not combine them, so turning this one on leaves a listed driver's own flag as it was.
  bool enabled;
  wxString resetTimestamp;
  int autoResetSecond;
};

// "CPUControlSetting".
class QVSP_EXPORT CCpuControlSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"CPUControlSetting")
  CCpuControlSetting();
  ~CCpuControlSetting() override;

  bool preciseControlEnabled;
  bool irixModeEnabled;
  int limit;
};

// "ResourceControlSetting".
class QVSP_EXPORT CResourceControlSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ResourceControlSetting")
  CResourceControlSetting();
  ~CResourceControlSetting() override;

  CCpuControlSetting cpuControl;
};

// "AntiMalwareSetting": the base of "AmGlobalConfig".
class QVSP_EXPORT CAmSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AntiMalwareSetting")
  CAmSetting();
  ~CAmSetting() override;

  // Held by value, so a path such as config.kite.smartScanEnabled needs no null check: the child
  // object exists, with its defaults, even before a document is read.
  CAmKITESetting kite;
  CAmQuarantineSetting quarantine;
  CAmAntiSpywareSetting antiSpyware;
  CAmScanLimitationSetting scanLimitation;
  CAmScanOptionSetting scanOption;
  CAmNexaXSetting nexaX;
};

// "AmGlobalConfig": the global configuration document.
class QVSP_EXPORT CAmGlobalConfig : public CAmSetting {
  // Names the element anew in place of the base's AntiMalwareSetting, while the inherited children
  // stay as they are.
  QVA_XML_ELEMENT(L"AmGlobalConfig")
  CAmGlobalConfig();
  ~CAmGlobalConfig() override;

  QvaCore::CNotificationConfiguration notification;
  CGXNFeedbackConfiguration feedback;
  QvaCore::CProxyConfigurations proxies;
  CAmScanCacheSetting scanCache;
  CAmSuspiciousObjects suspiciousObjects;
  CAmQuorixSetting quorix;
  QvaCore::CFeatures features;
  CFastTrackSetting fastTrack;
  CAmHypersensitiveModeSetting hyperSensitiveMode;
  CAmDynamicIntelligenceModeSetting dynamicIntelligenceMode;
  CAmBlpSetting blp;
  CResourceControlSetting resourceControl;

  // The class is exported and its members are accessed directly, so adding, removing or moving one
  // shifts the offsets after it. Code that includes this header has to be rebuilt together with
  // the module.
  bool agentHardening;
  wxString agentHardenPassword;
  wxString qvmGUID;
  wxString agentGUID;
  int timeoutEpsecScanRequest;
  int timeoutQvamCommandChannel;
  bool sapFeatureOn;
  bool enableTallyQuery;
  bool tallyUseGlobalServer;
  wxString tallyServer;
  int tallyProxyIDForGlobal;
  int qvmProxyIDForGlobal;
  bool enableMeshQuery;
  bool meshUseGlobalServer;
  wxString meshServer;
  int meshProxyIDForGlobal;
  bool enablePavoRealtimeScanSystemClean;
  bool disablePavoCommonScanCache;
  bool enableSparseFilePavoScan;
  wxString additionalTallySafetyNetErrCode;
  bool enableEngineUpdate;
  wxString databaseKey;
  int maxSelfExtractRTScanSizeMB;
  bool enableKRSignedProcessExclusion;
  bool enableWildcardExclusion;
  bool disablePavoFileCopyCache;
  bool disablePavoRemoteNonPEFileScan;
  wxString agentVersion;
  int hostId;
  wxString hostGuid;
  wxString hostName;
  int tenantId;
  wxString tenantGuid;
  wxString tenantName;
  bool enableWindowsAMSIEventProvider;
  bool enableWindowsResumeThreadsForDriverUnload;
  wxString companyId;
  bool enableImRealtime;
  int threadPoolMode;
  bool enableContainerFileOnAccessScan;
  bool enableDriverFallback;
  wxString deviceControlConfig;
  bool enableCleanScanTempFilesOnPatternUpdate;
  bool enableAmRtsAsyncScanAction;
  bool enableWindowsNotifierAMPPL;
  wxString lynHostGUID;
  wxString lynTenantGUID;
  wxString lynInvUrl;
  wxString lynHardcodeDeviceKey;
  wxString lynDeviceKey;
  wxString lynBackendUrl;
  wxString lynDeviceID;
  wxString lynServerKey;
  int patternRingID;
  bool patternRingPaused;
  wxString cpuUsage;
  int smartSleepLevel;
  int eventSourceMode;
  bool enableQueryUserSid;
  bool lynIsSPC;
  wxString sysRootCA;
  // Versions are held as text here, and a plain string comparison puts 10.0 before 9.0. To order
  // them, the parts have to be compared as numbers.
  wxString filterDriverVer;
  wxString vfsFilterDriverVer;
  bool useRustAC;
};

}  // namespace QvaPluginAm
