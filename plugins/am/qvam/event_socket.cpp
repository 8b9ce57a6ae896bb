// The listening event socket on which the daemon connects to report events.

#include "qvam/event.h"

namespace qvam {

std::string event_socket_path(const char* name) {
  return std::string("event_socket_") + (name ? name : "am");
}

int create_event_socket(const char*) { return -1; }

}  // namespace qvam
