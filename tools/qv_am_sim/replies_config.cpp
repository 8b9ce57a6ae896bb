// Answers of the configuration pushes. The daemon parses what it receives with the plug-in's own
// configuration classes and logs a one-line summary of it.

#include <string>

#include "config/global_config.h"
#include "config/vm_config.h"
#include "qvam/utf8.h"
#include "sim.h"

namespace {

wxString utf8(const std::string& bytes) { return qvam::wx_of_utf8(bytes.data(), bytes.size()); }

// Copies the bytes, because the buffer from utf8_str() may not outlive the expression.
std::string narrow(const wxString& text) { return std::string(text.utf8_str()); }

// The items of every element of a scan list, as "name=items" pieces.
template <class List>
std::string entries(const List& list, size_t* count) {
  // Adds to `*count` without resetting it, so the caller starts it at zero. Two elements come out
  // as "a=/x; b=/y", an empty list as "".
  std::string out;
  for (QvaCore::XMLObject* object : list.Children()) {
    // The cast is unchecked: `List` must be a list whose children really are CIdNameItemsObject.
    auto* element = static_cast<QvaCore::CIdNameItemsObject*>(object);
    if (!out.empty()) out += "; ";
    out += narrow(element->m_name) + "=" + narrow(element->m_items);
    ++*count;
  }
  return out;
}

// The log line is the only trace of the parsed time-out; the daemon's own time-outs do not change.
sim::Reply global_config(const sim::Request& request) {
  QvaPluginAm::CAmGlobalConfig config;
  if (!config.FromXML(utf8(request.body), nullptr)) {
    sim::log_line("set_global_config: not an AmGlobalConfig document");
    return {22, ""};
  }
  sim::log_line("set_global_config: timeoutQvamCommandChannel=" +
                std::to_string(config.timeoutQvamCommandChannel));
  return {0, ""};
}

sim::Reply vm_config(const sim::Request& request) {
  QvaPluginAm::CAmVmConfig config;
  if (!config.FromXML(utf8(request.body), nullptr)) {
    sim::log_line("set_config " + request.uuid + ": not an AmSecurityConfig document");
    return {22, ""};
  }
  // Both counts start at zero because entries() only increments them.
  size_t files = 0, directories = 0;
  const std::string file_paths = entries(config.scanFileLists, &files);
  const std::string directory_paths = entries(config.scanDirectoryLists, &directories);
  // The uuid tells apart pushes for different machines when several connections log at once.
  sim::log_line("set_config " + request.uuid + ": " +
                std::to_string(config.antiMalwares.Children().GetCount()) + " configurations, " +
                std::to_string(files) + " scan file lists [" + file_paths + "], " +
                std::to_string(directories) + " scan directory lists [" + directory_paths + "]");
  return {0, ""};
}

}  // namespace

SIM_COMMAND(
    QvAmRqHdr::set_global_config,
    "parses the AmGlobalConfig text, logs its time-out; status 0 (22 when it does not parse)",
    global_config);
// Unlike the global push, this one reports the request's uuid in its log lines.
SIM_COMMAND(QvAmRqHdr::set_config,
            "parses the AmSecurityConfig text, logs its configurations and scan list paths; "
            "status 0 (22 when it does not parse)",
            vm_config);
