#pragma once

// The scan objects exported for the agent: the daemon's scan settings and a scan request. The
// plug-in builds none of them itself. Each class is one element; its members are its attributes,
// named as they are in the document, in registration order after its member children.

#include <wx/string.h>

#include "config/global_config.h"
#include "export.h"
#include "qvacore/xmlobject.h"

namespace QvaPluginAm {

// "ScanSettings": how many scans run at once, and the scan cache.
class QVSP_EXPORT CAmScanSetting : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ScanSettings")
  CAmScanSetting();
  ~CAmScanSetting() override;

  CAmScanCacheSetting scanCache;

  int maxConcurrentScans;
};

// "Targets": the paths to scan.
//
// is_shell_scan has no default: it starts false and null, so it is left out of the printing
// until a document or SetAttributeNull says otherwise.
class QVSP_EXPORT CAmSpecifiedScanDirectoryList : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"Targets")
  CAmSpecifiedScanDirectoryList();
  ~CAmSpecifiedScanDirectoryList() override;

  wxString pathlist;
  bool is_shell_scan;
  bool include_system_scan;
};

// "ProcessMemoryScan": the processes to scan.
class QVSP_EXPORT CAmSpecifiedScanProcessList : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"ProcessMemoryScan")
  CAmSpecifiedScanProcessList();
  ~CAmSpecifiedScanProcessList() override;

  bool scanAll;
};

// "Request": a scan request with its command, targets and processes.
class QVSP_EXPORT CAmRequest : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"Request")
  CAmRequest();
  ~CAmRequest() override;

  CAmSpecifiedScanDirectoryList targets;
  CAmSpecifiedScanProcessList processMemoryScan;

  wxString cmd;
};

}  // namespace QvaPluginAm
