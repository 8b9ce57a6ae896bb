// The agent core library's own configuration elements.

#include "qvacore/xmlclasses.h"

namespace QvaCore {

// The order of the Bind calls is the order in which attributes are enumerated and printed.
// Defaults count as set here, so a fresh object has no null attribute.
CScanStatus::CScanStatus() : XMLObject(false, true) {
  Bind(L"status", &status, 0);
  Bind(L"scanType", &scanType, 0);
  Bind(L"progress", &progress, 0);
  Bind(L"startTime", &startTime, 0);
  Bind(L"endTime", &endTime, 0);
  Bind(L"scannedCount", &scannedCount, 0);
  Bind(L"detectedCount", &detectedCount, 0);
  Bind(L"errorCode", &errorCode, 0);
}
CScanStatus::~CScanStatus() = default;

// The base constructors have already bound "id" and "name", so those two come before the
// attributes registered here.
CSchedule::CSchedule() : CIdNameObject(true) {
  Bind(L"type", &type, 0);
  Bind(L"daysOfWeek", &daysOfWeek);
  Bind(L"hours", &hours);
  Bind(L"startTime", &startTime);
  Bind(L"durationMinutes", &durationMinutes, 0);
}
CSchedule::~CSchedule() = default;

// With alwaysPrint true, an empty list still prints its own element.
CSchedules::CSchedules() : XMLObjectList(true, false) {}
CSchedules::~CSchedules() = default;

CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true) {
  Bind(L"enabled", &enabled, false);
  Bind(L"displayPopup", &displayPopup, false);
  Bind(L"popupTimeoutSeconds", &popupTimeoutSeconds, 30);
  Bind(L"title", &title);
  Bind(L"message", &message);
}
CNotificationConfiguration::~CNotificationConfiguration() = default;

CProxyConfiguration::CProxyConfiguration() : CIdNameObject(true) {
  Bind(L"protocol", &protocol, 0);
  Bind(L"host", &host);
  // Bind records 8080 in the schema as well as in the member, so SetToDefaults brings it back.
  Bind(L"port", &port, 8080);
  Bind(L"authentication", &authentication, false);
  Bind(L"user", &user);
  Bind(L"password", &password);
}
CProxyConfiguration::~CProxyConfiguration() = default;

CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}
CProxyConfigurations::~CProxyConfigurations() = default;

// Derives from XMLObject directly, so it has no "id" and binds "name" itself.
CFeature::CFeature() : XMLObject(false, true) {
  Bind(L"name", &name);
  Bind(L"enabled", &enabled, false);
  Bind(L"config", &config);
}
CFeature::~CFeature() = default;

CFeatures::CFeatures() : XMLObjectList(true, false) {}
CFeatures::~CFeatures() = default;

}  // namespace QvaCore
