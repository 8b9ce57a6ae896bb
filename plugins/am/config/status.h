#pragma once

// Status objects of the anti-malware feature, exported for the agent; the plug-in builds none of
// them itself. Each class is one element; its members are its attributes, named as they are in
// the document, in registration order after those of its base.

#include "export.h"
#include "qvacore/xmlclasses.h"
#include "qvacore/xmlobject.h"

namespace QvaPluginAm {

// "AmScanStatus": the library's scan status and the state of the anti-malware modules.
class QVSP_EXPORT CAmScanStatus : public QvaCore::CScanStatus {
  QVA_XML_ELEMENT(L"AmScanStatus")
  CAmScanStatus();
  ~CAmScanStatus() override;

  int moduleStatus;
};

// "AmStatus": everything of "AmScanStatus", then the integrity-monitoring scan, the
// resource-control scan and the driver state.
class QVSP_EXPORT CAmStatus : public CAmScanStatus {
  QVA_XML_ELEMENT(L"AmStatus")
  CAmStatus();
  ~CAmStatus() override;

  int imScanStatus;
  int imScanType;
  int rcScanStatus;
  bool sapAdapterOutOfDate;
  int driverOfflineReason;
  bool driverFallback;
};

// "QvvaStatus".
class QVSP_EXPORT CQvvaStatus : public QvaCore::XMLObject {
  QVA_XML_ELEMENT(L"QvvaStatus")
  CQvvaStatus();
  ~CQvvaStatus() override;

  bool qvamModulesReady;
};

}  // namespace QvaPluginAm
