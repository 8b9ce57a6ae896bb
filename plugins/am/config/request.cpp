// The scan objects: each constructor registers its attributes in document order (member set to
// its default, then registered) and then its children.

#include "config/request.h"

namespace QvaPluginAm {

CAmScanSetting::CAmScanSetting() : XMLObject(false, true) {
  Bind(L"maxConcurrentScans", &maxConcurrentScans, 0);
  AddChild(&scanCache);
}
CAmScanSetting::~CAmScanSetting() = default;

CAmSpecifiedScanDirectoryList::CAmSpecifiedScanDirectoryList() : XMLObject(false, true) {
  Bind(L"pathlist", &pathlist);
  is_shell_scan = false;  // registered without a default; false until a document sets it
  AddAttribute(L"is_shell_scan", &is_shell_scan);
  Bind(L"include_system_scan", &include_system_scan, false);
}
CAmSpecifiedScanDirectoryList::~CAmSpecifiedScanDirectoryList() = default;

CAmSpecifiedScanProcessList::CAmSpecifiedScanProcessList() : XMLObject(false, true) {
  Bind(L"scanAll", &scanAll, false);
}
CAmSpecifiedScanProcessList::~CAmSpecifiedScanProcessList() = default;

CAmRequest::CAmRequest() : XMLObject(false, true) {
  Bind(L"cmd", &cmd);
  AddChild(&targets);
  AddChild(&processMemoryScan);
}
CAmRequest::~CAmRequest() = default;

}  // namespace QvaPluginAm
