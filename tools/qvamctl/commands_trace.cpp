// qvamctl trace: how the plug-in's tracing is switched on, and whether it is on now.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ctl.h"
#include "qvacore/trace.h"

using ctl::Args;
using ctl::field;

namespace {

// Where the records of this process go: the trace file when it can be written, otherwise
// standard error (as the agent core library falls back).
std::string destination(const char* file) {
  // An empty QVA_TRACE_FILE counts the same as an unset one.
  if (file == nullptr || *file == '\0') return "standard error";
  const std::string path = file;
  // An existing file needs write permission itself; only a missing one depends on its directory.
  // These are checks only, so the command creates no file.
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) == 0) return path + " (appended)";
  } else {
    const size_t slash = path.rfind('/');
    // The slash is kept so that a file in the root directory gives "/" and not an empty name.
    // "logs/am.log" gives "logs/", and "am.log" gives the current directory.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (access(dir.c_str(), W_OK) == 0) return path + " (created, then appended)";
  }
  return "standard error (" + path + " cannot be written)";
}

// Keeps unset apart from empty: an empty variable is shown as an empty text, an unset one as null
// in JSON.
void environment_field(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr) {
    field(name, value);
  } else {
    ctl::field_null(name, "(unset)");
  }
}

int run_trace(const Args&) {
  field("component", "AM");
  field("record", "AM SOURCE:LINE FUNCTION: MESSAGE");
  field("source", std::vector<std::string>{
                      "qva/plugins/am/qvam/amInterface (the daemon link and the commands)",
                      "qva/plugins/am/am-plugin (the Lua module)"});
  field("example",
        "AM qva/plugins/am/qvam/amInterface:102 qvam_scan_cancel: KELT RPC is not ready, skip "
        "to send qvam_scan_cancel.");
  field("enable", std::vector<std::string>{
                      "QVA_TRACE=AM: the components to trace, comma-separated; * for all; unset "
                      "or empty for none",
                      "QVA_TRACE_FILE=PATH: append the records to PATH instead of standard error",
                      "qvamctl --trace: trace AM in this qvamctl run, whatever QVA_TRACE holds"});
  environment_field("QVA_TRACE");
  environment_field("QVA_TRACE_FILE");
  // Asks the trace library rather than QVA_TRACE, so after --trace it can be 1 while the variable
  // is shown as unset. The destination below is given even when tracing is off.
  field("enabled", QvaCore::LogTraceIsEnabled(L"AM"));
  field("destination", destination(std::getenv("QVA_TRACE_FILE")));
  return 0;
}

}  // namespace

CTL_COMMAND("trace", "", "", "tell how the plug-in's tracing is switched on, and whether it is on",
            0,
            "Nothing. Records are composed only while the component \"AM\" is enabled, which is "
            "read from the environment when the process starts (or set by --trace).",
            "component, record (the format of one record line), source (the source names in "
            "records), example, enable (the ways to switch it on), then the state of this "
            "process: QVA_TRACE and QVA_TRACE_FILE as set (JSON: null when unset), enabled (1 "
            "when AM records are written) and destination. Exit status 0.",
            0, 0, run_trace);
