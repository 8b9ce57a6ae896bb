// Reading the command channel's time-out from the global configuration file.

#include "qvam/global_config_file.h"

#include <wx/log.h>
#include <wx/wfstream.h>

#include "amInterface.h"
#include "config/global_config.h"
#include "qvam/link.h"

namespace QvaPluginAm {

namespace {

constexpr int kDefaultTimeoutSeconds = 600;

}  // namespace

wxString global_config_path() {
  if (qvam::get_app_short_name() == wxT("zima"))
    return wxT("/var/opt/Korvane/zim_agent/am/amgblcfg.xml");
  return wxT("/var/opt/qv_agent/am/amgblcfg.xml");
}

void load_global_config_timeout() {
  const wxString path = global_config_path();
  int timeout = 0;
  try {
    CAmGlobalConfig config;
    {
      // wxLog::EnableLogging(false), which wxLogNull calls, clears the global switch on the main
      // thread (or when no main thread is known) and only this thread's switch on any other.
      wxLogNull quiet;
      wxFileInputStream file(path);
      config.FromXML(file, nullptr);
    }
    timeout = config.timeoutQvamCommandChannel;
  } catch (...) {
    // Out of memory: the default below.
  }
  __atomic_store_n(&timeoutQvamCommandChannel, timeout > 0 ? timeout : kDefaultTimeoutSeconds,
                   __ATOMIC_RELAXED);
}

}  // namespace QvaPluginAm
