#pragma once

// The configuration of one protected machine, "AmSecurityConfig": the policy objects (policy.h),
// the library's schedules and the feature settings. Lua set_config parses it, expands the
// placeholders of its file and directory lists and sends its printing to the daemon.
//
// Each class is one element; its members are its attributes, named as they are in the document,
// in registration order, after its member children. A default-constructed object holds every
// default.

#include <wx/string.h>

#include "config/global_config.h"
#include "config/policy.h"
#include "export.h"
#include "qvacore/xmlclasses.h"
#include "qvacore/xmlobject.h"

namespace QvaPluginAm {

// "BoloRuleSetting": rule exclusions.
class QVSP_EXPORT CAmBoloRuleSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"BoloRuleSetting")
  CAmBoloRuleSetting();
  ~CAmBoloRuleSetting() override;

  bool ruleExclusionEnabled;
  wxString ruleExclusion;
};

// "SentrixSetting".
class QVSP_EXPORT CAmSentrixSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"SentrixSetting")
  CAmSentrixSetting();
  ~CAmSentrixSetting() override;

  bool soDetectionEnabled;
  bool soSubmissionEnabled;
};

// "CmdLineException": a process image and command line that behaviour monitoring leaves alone.
class QVSP_EXPORT CCmdLineException : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"CmdLineException")
  CCmdLineException();
  ~CCmdLineException() override;

  wxString subjectImg;
  wxString cmd;
};

// "CmdLineExceptions": list of "CmdLineException".
class QVSP_EXPORT CCmdLineExceptions : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"CmdLineExceptions", CCmdLineException)
  CCmdLineExceptions();
  ~CCmdLineExceptions() override;
};

// "BehaviorMonitoringSetting": the behaviour-monitoring engine.
class QVSP_EXPORT CAmVigilSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"BehaviorMonitoringSetting")
  CAmVigilSetting();
  ~CAmVigilSetting() override;

  CCmdLineExceptions cmdLineExceptions;

  bool pathExclusionEnabled;
  wxString pathExclusion;
  wxString pathExploitLoadRemoteLibExclusion;
  wxString customizedPolicy;
  int sendAmDetectionToVIGILEnabledLevel;
  bool vigilSmbRansomSymptomForceSmbDeny;
  int vigilSmbInplaceEncryptionMonitorAction;
  int nimbReportBitmaps;
  bool vigilPemLocalInplaceEncryptionMonitor;
};

// "FileHashSetting".
class QVSP_EXPORT CAmFileHashSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"FileHashSetting")
  CAmFileHashSetting();
  ~CAmFileHashSetting() override;

  int maxFileHashFileSizeMB;
  bool fileHashCalculationEnabled;
  bool fileHashTypeMD5Enabled;
  bool fileHashTypeSHA1Enabled;
  bool fileHashTypeSHA256Enabled;
};

// "QuorixScanSetting".
class QVSP_EXPORT CAmQuorixScanSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"QuorixScanSetting")
  CAmQuorixScanSetting();
  ~CAmQuorixScanSetting() override;

  int maxScanFileSizeMB;
  bool fileSHA1ExclusionEnabled;
  wxString fileSHA1Exclusion;
  bool customGCLListEnabled;
  wxString customGCLList;
  wxString customTriggerIDList;
  bool peImportTableEnabled;
  bool lmParentProcInfoEnabled;
};

// "KernelExclusionHiddenSetting": exclusions handed to the kernel components. The "kenel" names
// are the document's own spelling.
class QVSP_EXPORT CAmKernelExclusionHiddenSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"KernelExclusionHiddenSetting")
  CAmKernelExclusionHiddenSetting();
  ~CAmKernelExclusionHiddenSetting() override;

  wxString specialSeparatorExcludedScanProcessFileListForWin;
  wxString kenelExcludeFolder;
  wxString kenelExcludeFile;
  wxString excludeProcess;
  wxString excludeFolderAll;
  wxString excludeFileAll;
  wxString excludeProcessAll;
};

// "SensorDataSetting": the activity sensor. Its hyperSensitiveModeEnabled is its own, apart from
// the one of "HyperSensitiveModeSetting".
class QVSP_EXPORT CSensorDataSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"SensorDataSetting")
  CSensorDataSetting();
  ~CSensorDataSetting() override;

  bool sensorIndicatorEnabled;
  bool sensorActivityEnabled;
  int activityDataFormat;
  int activityDebugMode;
  wxString filteringRulesOverride;
  bool h7UdsoEnabled;
  bool k4mzIocEnabled;
  bool hyperSensitiveModeEnabled;
  bool fileDeleteEventEnabled;
  bool fileTypesAllSupported;
  bool calculateAllFileHashesEnabled;
  bool fileChmodEventEnabled;
};

// "AppControl".
class QVSP_EXPORT CAppControl : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AppControl")
  CAppControl();
  ~CAppControl() override;

  bool trueFileTypeCheck;
};

// "ProtectionLoss": versions and update times of what protects the machine.
class QVSP_EXPORT CProtectionLoss : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ProtectionLoss")
  CProtectionLoss();
  ~CProtectionLoss() override;

  wxString version;
  wxString engineUpdateTime;
  wxString configID;
  wxString inventoryUpdateTime;
  wxString configUpdateTime;
};

// "AMExclusionCert": one certificate, by its SHA-1 and SHA-256 fingerprints and common name.
class QVSP_EXPORT CAmExclusionCert : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AMExclusionCert")
  CAmExclusionCert();
  ~CAmExclusionCert() override;

  wxString sha1;
  wxString sha256;
  wxString cn;
};

// "AMExclusionCerts": list of "AMExclusionCert".
class QVSP_EXPORT CAmExclusionCerts : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"AMExclusionCerts", CAmExclusionCert)
  CAmExclusionCerts();
  ~CAmExclusionCerts() override;
};

// "AMCertExclusion": certificate-based exclusion.
class QVSP_EXPORT CAmCertExclusion : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AMCertExclusion")
  CAmCertExclusion();
  ~CAmCertExclusion() override;

  CAmExclusionCerts exclusionCerts;

  bool enable;
  bool enableOnDemandQueryCert;
};

// "AmsiExclusion".
class QVSP_EXPORT CAmAmsiExclusion : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AmsiExclusion")
  CAmAmsiExclusion();
  ~CAmAmsiExclusion() override;

  int appNameMask;
};

// "ProcessMemoryScanSetting". The four integers start at -1 (not set).
class QVSP_EXPORT CAmProcessMemoryScanSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ProcessMemoryScanSetting")
  CAmProcessMemoryScanSetting();
  ~CAmProcessMemoryScanSetting() override;

  bool manualProcessMemoryScanEnabled;
  bool realtimeProcessMemoryScanEnabled;
  int processMemoryScanDeferTimeInSecond;
  int boloProcessMemoryScanTimeoutInSecond;
  int processMemoryScanScanIntervalInMilliSecond;
  int processMemoryScanQueueSize;
};

// "UMHSetting".
class QVSP_EXPORT CAmUMHSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"UMHSetting")
  CAmUMHSetting();
  ~CAmUMHSetting() override;

  bool compatInitRoutineEnabled;
};

// "AmSecurityConfig": the configuration document of one protected machine.
//
// The members are constructed in the order declared here; the children are registered, and so
// printed, in another order, which the constructor gives in one place.
class QVSP_EXPORT CAmVmConfig : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AmSecurityConfig")
  CAmVmConfig();
  ~CAmVmConfig() override;

  CAmConfigs antiMalwares;
  CAmScanFileLists scanFileLists;
  CAmScanFileExtLists scanFileExtLists;
  CAmScanDirectoryLists scanDirectoryLists;
  QvaCore::CSchedules schedules;
  CAmAssignments assignments;
  CAmScanCachePolicys scanCachePolicys;
  CAmScanCachePolicyAssignment scanCachePolicyAssignment;
  CAmBoloRuleSetting boloRule;
  CAmSentrixSetting sentrix;
  CAmVigilSetting vigil;
  CAmFileHashSetting fileHash;
  CAmQuorixScanSetting quorixScan;
  CAmKernelExclusionHiddenSetting kernelExclusionHidden;
  CSensorDataSetting sensorData;
  CAppControl appControl;
  CProtectionLoss protectionLoss;
  CAmCertExclusion certExclusion;
  CAmAmsiExclusion amsiExclusion;
  CAmProcessMemoryScanSetting processMemoryScan;
  CAmUMHSetting umh;
  CAmHypersensitiveModeSetting hyperSensitiveMode;

  int tenantId;
  bool asyncFeedbackEnabled;
  int xdrWaveFieldsEnabledLevel;
  int processChainInfoSizeThresholdInKb;
  bool queryDomainAccountEnabled;
  bool slowSpywareCleanEnabled;
  bool slowSpywareCleanTimeoutDenyEnabled;
};

}  // namespace QvaPluginAm
