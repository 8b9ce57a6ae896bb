#pragma once

#include <wx/string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qvacore/export.h"

namespace QvaCore {

// The agent object: one per process, created by the host. Plug-ins read its keys, their work
// directory and the agent's environment.
class QVACORE_EXPORT CDom {
 public:
  // The process's agent object, or null when the host created none.
  static CDom* This();
  // The object named `id` below `parent`; a null or empty id names the agent object itself.
  static CDom* FromID(const char* id, CDom* parent);

  // The text value of `key`, empty when absent.
  wxString GetWxString(const wxString& key) const;
  // The work directory of `plugin` (an empty name: the plug-ins' common one), in the locale's
  // multibyte encoding, used as a path prefix as it stands.
  std::string GetPluginWorkdir(const std::string& plugin) const;
  // The agent's environment variable `name`, as the host set it with EnvSet (the process
  // environment is not consulted). False when the agent does not know it.
  bool EnvGet(const wxString& name, wxString* value) const;
  bool IsProtectingWindows() const;

  // Host side.
  static CDom* CreateAgent();  // creates (or returns) the process's agent object
  static void DestroyAgent();  // This() is null afterwards
  void SetWxString(const wxString& key, const wxString& value);
  void SetPluginWorkdir(const std::string& plugin, const std::string& dir);
  void EnvSet(const wxString& name, const wxString& value);
  void SetProtectingWindows(bool protecting);

 private:
  CDom() = default;
  mutable std::mutex mutex_;
  std::map<wxString, wxString> strings_;
  std::map<std::string, std::string> workdirs_;
  std::map<wxString, wxString> env_;
  bool protecting_windows_ = false;
};

}  // namespace QvaCore
