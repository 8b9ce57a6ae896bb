#pragma once

// The policy objects of a protected machine's configuration "AmSecurityConfig": the anti-malware
// configurations, their assignments, the directory, extension and file lists that the
// configurations name by id, and the scan cache policies with their assignment. The plug-in reads
// none of these values except the items of the file and directory lists, whose placeholders it
// expands before it sends the document; everything else goes to the daemon as parsed.
//
// Each class is one element; its members are its attributes, named as they are in the document,
// in registration order. A default-constructed object holds every default.

#include <wx/string.h>

#include "export.h"
#include "qvacore/xmlobject.h"

namespace QvaPluginAm {

// "AntiMalware": one anti-malware configuration, with the library's "id" and "name". The ten
// level attributes from detectionLevel on start at -1 (no level chosen).
class QVSP_EXPORT CAmConfig : public QvaCore::CIdNameObject {
  QVA_XML_ELEMENT(L"AntiMalware")
  CAmConfig();
  ~CAmConfig() override;

  int filesToScan;
  int scanFileExtList;
  bool scanNetworkDirectory;
  int scanFilesActivity;
  bool scanCompressed;
  int scanCompressedSmaller;
  int scanCompressedNumberOfFiles;
  int scanCompressedLayer;
  bool scanOle;
  bool scanOleExploit;
  int scanOleLayer;
  int scanDirList;
  int excludedScanDirList;
  int excludedScanFileList;
  int excludedScanFileExtList;
  int excludedScanProcessFileList;
  bool processWildcardExclusionEnabled;
  int scanAction;
  int scanCustomAction1;
  int scanCustomAction2;
  int unScannableFileAction;
  int scanCustomActionForVirus;
  int scanCustomActionForTrojan;
  int scanCustomActionForPacker;
  int scanCustomActionForSpyware;
  int scanCustomActionForGeneric;
  int scanCustomActionForNexaxPattern;
  int scanCustomActionForCookie;
  int scanCustomActionForOtherThreat;
  bool enableSnarex;
  bool enableSpywareScan;
  int cpuUsage;  // an integer here, a text in "AmGlobalConfig"
  int cpuLimit;
  int scanCustomActionForBoloLevel1;
  int scanCustomActionForBoloLevel2;
  int scanCustomActionForBoloLevel3;
  int scanCustomActionForBoloLevel4;
  bool enableBoloDetection;
  int boloDetectionLevel;
  bool correlativeScan;
  bool suspiciousActivityDetection;
  bool ransomwareDetection;
  bool documentRecovery;
  bool realtimeMemoryScan;
  bool antiExploit;
  bool suspiciousBehaviorEnabled;
  bool quorixScanEnabled;
  int scanCustomActionForQuorix;
  bool quorixBehaviorEnabled;
  bool vigilUrgentDetectionEnabled;
  bool lumoEnabled;
  bool amsiScriptScanEnabled;
  int scanCustomActionForAmsiScriptScan;
  bool amsiFileScanEnabled;
  int scanCustomActionForBehaviorMonitor;
  bool lumoReportEnabled;
  bool normalObjectEnabled;
  bool greyDetectionEnabled;
  bool greyProtectionEnabled;
  bool forceGreyProtectionEnabled;
  bool processMemoryScan;
  int processMemoryScanAction;
  bool syncSensorSection;
  bool asyncSensorSection;
  bool nonCriticalThreatDetection;
  bool nonCriticalAggressiveDetection;
  int detectionLevel;
  int preventionLevel;
  int mlDetectionLevel;
  int mlPreventionLevel;
  int bmDetectionLevel;
  int bmPreventionLevel;
  int amsiDetectionLevel;
  int amsiPreventionLevel;
  int pmsDetectionLevel;
  int pmsPreventionLevel;
};

// "AntiMalwares": list of "AntiMalware".
class QVSP_EXPORT CAmConfigs : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"AntiMalwares", CAmConfig)
  CAmConfigs();
  ~CAmConfigs() override;
};

// "AntiMalwareAssignment": which configuration applies, of which type, with which real-time
// priority and schedule (ids).
class QVSP_EXPORT CAmAssignment : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"AntiMalwareAssignment")
  CAmAssignment();
  ~CAmAssignment() override;

  int antiMalwareId;
  int antiMalwareType;
  int antiMalwareRealTimePriority;
  int antiMalwareRealTimeScheduleId;
};

// "AntiMalwareAssignments": list of "AntiMalwareAssignment".
class QVSP_EXPORT CAmAssignments : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"AntiMalwareAssignments", CAmAssignment)
  CAmAssignments();
  ~CAmAssignments() override;
};

// "ScanDirectoryList": directories, with the library's "id", "name" and "items".
//
// It registers "items" a second time, for its own member `items`. A document's "items" fills
// both members with the same text; only the first registration, the inherited m_items, is
// printed. m_items is therefore the one member that counts: placeholder expansion rewrites it and
// the daemon receives it. `items` keeps the text as the document gave it; changing it changes
// nothing that is printed.
class QVSP_EXPORT CAmScanDirectoryList : public QvaCore::CIdNameItemsObject {
  QVA_XML_ELEMENT(L"ScanDirectoryList")
  CAmScanDirectoryList();
  ~CAmScanDirectoryList() override;

  wxString items;
};

// "ScanDirectoryLists": list of "ScanDirectoryList".
class QVSP_EXPORT CAmScanDirectoryLists : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"ScanDirectoryLists", CAmScanDirectoryList)
  CAmScanDirectoryLists();
  ~CAmScanDirectoryLists() override;
};

// "ScanFileExtList": file extensions in the library's "items"; never expanded.
class QVSP_EXPORT CAmScanFileExtList : public QvaCore::CIdNameItemsObject {
  QVA_XML_ELEMENT(L"ScanFileExtList")
  CAmScanFileExtList();
  ~CAmScanFileExtList() override;
};

// "ScanFileExtLists": list of "ScanFileExtList".
class QVSP_EXPORT CAmScanFileExtLists : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"ScanFileExtLists", CAmScanFileExtList)
  CAmScanFileExtLists();
  ~CAmScanFileExtLists() override;
};

// "ScanFileList": files in the library's "items".
class QVSP_EXPORT CAmScanFileList : public QvaCore::CIdNameItemsObject {
  QVA_XML_ELEMENT(L"ScanFileList")
  CAmScanFileList();
  ~CAmScanFileList() override;
};

// "ScanFileLists": list of "ScanFileList".
class QVSP_EXPORT CAmScanFileLists : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"ScanFileLists", CAmScanFileList)
  CAmScanFileLists();
  ~CAmScanFileLists() override;
};

// "ScanCachePolicy": one scan cache policy, with the library's "id" and "name".
class QVSP_EXPORT CAmScanCachePolicy : public QvaCore::CIdNameObject {
  QVA_XML_ELEMENT(L"ScanCachePolicy")
  CAmScanCachePolicy();
  ~CAmScanCachePolicy() override;

  bool useUSN;
  int expiryTimeSecs;
  wxString includes;
  wxString excludes;
};

// "ScanCachePolicys": list of "ScanCachePolicy".
class QVSP_EXPORT CAmScanCachePolicys : public QvaCore::XMLObjectList {
  QVA_XML_PLAIN_LIST(L"ScanCachePolicys", CAmScanCachePolicy)
  CAmScanCachePolicys();
  ~CAmScanCachePolicys() override;
};

// "ScanCachePolicyAssignment": the policy id used by each kind of scan. A single element.
class QVSP_EXPORT CAmScanCachePolicyAssignment : public QvaCore::CIdNameObject {
  QVA_XML_ELEMENT(L"ScanCachePolicyAssignment")
  CAmScanCachePolicyAssignment();
  ~CAmScanCachePolicyAssignment() override;

  int amScheduled;
  int amOnDemand;
  int im;
  int amRealTime;
};

}  // namespace QvaPluginAm
