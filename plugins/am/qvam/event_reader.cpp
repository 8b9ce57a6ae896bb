// Reading the daemon's events: one call accepts the connection, reads one event or notices why not.

#include "qvam/event.h"

namespace qvam {

void fill_event_names() {}
const char* evt_name(int) { return "Invalid"; }
int do_read(int, void*, int) { return 0; }
std::string do_evt(const QvAmEvtHdr&, const char*, int) { return std::string(); }

}  // namespace qvam

std::string qvam_get_event(int, void*, int) { return std::string(); }
std::string qvam_get_ac_event(int fd, void* exit_channel) {
  return qvam_get_event(fd, exit_channel, 5000);
}
std::string qvam_get_dc_event(int, void*) { return std::string(); }
std::string qvam_get_sensor_event(int, void*) { return std::string(); }
