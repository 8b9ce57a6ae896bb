// Start-up and the life-cycle entry points of the daemon link.

#include <string>

#include "amInterface.h"
#include "qvam/event.h"
#include "qvam/global_config_file.h"
#include "qvam/link.h"

#ifndef QVSP_VERSION
#error "QVSP_VERSION comes from the project's version in CMake"
#endif

const char* qvam_version() { return QVSP_VERSION; }

int qvam_init(const char* name) {
  qvam::fill_request_names();
  qvam::fill_event_names();
  // Sets the command time-out; whatever it finds, start-up goes on.
  QvaPluginAm::load_global_config_timeout();
  return qvam::create_event_socket(name);
}

// The sockets, the socket file and any waiting event reader stay as they are until the process
// ends: these calls change nothing.
int qvam_exit() { return 0; }
void qvam_shutdown() {}
void qvam_restart() {}
void qvam_routine_tasks() {}
void qvam_on_trace_changed() {}
void qvam_queue_sensor_event(const std::string&) {}

// Nothing reports device control on this platform: the record stays as the caller set it.
int qvam_get_dc_status(QvDc_Status&) { return 0; }
