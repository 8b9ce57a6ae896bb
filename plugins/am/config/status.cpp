// Status objects: each constructor registers its attributes after those of its base.

#include "config/status.h"

namespace QvaPluginAm {

CAmScanStatus::CAmScanStatus() { Bind(L"moduleStatus", &moduleStatus, 0); }
CAmScanStatus::~CAmScanStatus() = default;

CAmStatus::CAmStatus() {
  Bind(L"imScanStatus", &imScanStatus, 0);
  Bind(L"imScanType", &imScanType, 0);
  Bind(L"rcScanStatus", &rcScanStatus, 0);
  Bind(L"sapAdapterOutOfDate", &sapAdapterOutOfDate, false);
  Bind(L"driverOfflineReason", &driverOfflineReason, 0);
  Bind(L"driverFallback", &driverFallback, false);
}
CAmStatus::~CAmStatus() = default;

CQvvaStatus::CQvvaStatus() : XMLObject(false, true) {
  Bind(L"qvamModulesReady", &qvamModulesReady, false);
}
CQvvaStatus::~CQvvaStatus() = default;

}  // namespace QvaPluginAm
