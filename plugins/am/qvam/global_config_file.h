#pragma once

// The link's time-out setting: the global configuration file "amgblcfg.xml", which the plug-in
// only reads, gives the receive time-out of the command connections (timeoutQvamCommandChannel).

#include <wx/string.h>

namespace QvaPluginAm {

// The file's path for the agent's current short application name.
wxString global_config_path();

// Reads the file and sets timeoutQvamCommandChannel to its "timeoutQvamCommandChannel" when that
// is greater than 0, else to 600. A missing, unreadable or malformed file gives 600 and writes
// nothing to the log (logging is off during the read).
void load_global_config_timeout();

}  // namespace QvaPluginAm
