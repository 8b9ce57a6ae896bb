#pragma once

// The agent core library's own configuration elements, which plug-ins embed in their documents:
// scan status, schedules, notification settings, proxy settings and feature switches. Element and
// attribute names are listed in docs/xml-objects.md.

#include "qvacore/xmlobject.h"

namespace QvaCore {

// "ScanStatus": the state of one scan.
class QVACORE_EXPORT CScanStatus : public XMLObject {
  QVA_XML_ELEMENT(L"ScanStatus")
  CScanStatus();
  ~CScanStatus() override;

  int status;               // "status"
  int scanType;             // "scanType"
  int progress;             // "progress", percent
  long long startTime;      // "startTime", milliseconds since the epoch
  long long endTime;        // "endTime"
  long long scannedCount;   // "scannedCount"
  long long detectedCount;  // "detectedCount"
  int errorCode;            // "errorCode"
};

// "Schedule": one recurring time window.
class QVACORE_EXPORT CSchedule : public CIdNameObject {
  QVA_XML_ELEMENT(L"Schedule")
  CSchedule();
  ~CSchedule() override;

  int type;             // "type": 0 daily, 1 weekly, 2 monthly
  wxString daysOfWeek;  // "daysOfWeek", e.g. "1,3,5"
  wxString hours;       // "hours", e.g. "0-6,22-23"
  wxString startTime;   // "startTime", "HH:MM"
  int durationMinutes;  // "durationMinutes"
};

// "Schedules": list of "Schedule".
class QVACORE_EXPORT CSchedules : public XMLObjectList {
  QVA_XML_PLAIN_LIST(L"Schedules", CSchedule)
  CSchedules();
  ~CSchedules() override;
};

// "NotificationConfiguration": how the agent tells the user about events.
class QVACORE_EXPORT CNotificationConfiguration : public XMLObject {
  QVA_XML_ELEMENT(L"NotificationConfiguration")
  CNotificationConfiguration();
  ~CNotificationConfiguration() override;

  bool enabled;             // "enabled"
  bool displayPopup;        // "displayPopup"
  int popupTimeoutSeconds;  // "popupTimeoutSeconds", default 30
  wxString title;           // "title"
  wxString message;         // "message"
};

// "ProxyConfiguration": one proxy that settings name by its id.
class QVACORE_EXPORT CProxyConfiguration : public CIdNameObject {
  QVA_XML_ELEMENT(L"ProxyConfiguration")
  CProxyConfiguration();
  ~CProxyConfiguration() override;

  int protocol;         // "protocol": 0 HTTP, 1 SOCKS4, 2 SOCKS5
  wxString host;        // "host"
  int port;             // "port", default 8080
  bool authentication;  // "authentication"
  wxString user;        // "user"
  wxString password;    // "password"
};

// "ProxyConfigurations": list of "ProxyConfiguration".
class QVACORE_EXPORT CProxyConfigurations : public XMLObjectList {
  QVA_XML_PLAIN_LIST(L"ProxyConfigurations", CProxyConfiguration)
  CProxyConfigurations();
  ~CProxyConfigurations() override;
};

// "Feature": one switchable feature of the agent.
class QVACORE_EXPORT CFeature : public XMLObject {
  QVA_XML_ELEMENT(L"Feature")
  CFeature();
  ~CFeature() override;

  wxString name;    // "name"
  bool enabled;     // "enabled"
  wxString config;  // "config": feature-specific settings
};

// "Features": list of "Feature".
class QVACORE_EXPORT CFeatures : public XMLObjectList {
  QVA_XML_PLAIN_LIST(L"Features", CFeature)
  CFeatures();
  ~CFeatures() override;
};

}  // namespace QvaCore
