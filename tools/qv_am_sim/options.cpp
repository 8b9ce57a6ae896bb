// Options of the daemon beyond the command socket.
//   --events PATH      connect to the plug-in's event socket at PATH and send the events that
//                      follow the commands (queued scans end with scan results, an inventory
//                      build reports its progress, integrity scans report completion)
//   --flood N          with --events: send N events of type 2 at once, as fast as possible
//   --body-size B      body bytes of each flood event (default 200)
//   --event-fault F    break the event side: cut (a frame shorter than announced, then hang up),
//                      type (type 6), uuid (a uuid with the global flag), close (hang up after
//                      every event)

#include <cstdlib>
#include <string>

#include "tool_options.h"

namespace sim {
namespace events {
void set_socket(const std::string& path);
void set_flood(long count);
void set_body_size(long size);
bool set_fault(const std::string& fault);
bool start();
}  // namespace events
}  // namespace sim

// One option of the event side (name without "--"); false when it is none of them.
bool sim_event_option(const std::string& option, const char* value) {
  if (option == "events") {
    sim::events::set_socket(value);
  } else if (option == "event-fault") {
    sim::events::set_fault(tool::choice(option, value, {"cut", "type", "uuid", "close"}));
  } else if (option == "flood") {
    sim::events::set_flood(static_cast<long>(tool::integer(option, value, 0, 1000000000L)));
  } else if (option == "body-size") {
    sim::events::set_body_size(static_cast<long>(tool::integer(option, value, 0, 64L << 20)));
  } else {
    return false;
  }
  return true;
}

void sim_start_options() {
  if (!sim::events::start()) std::exit(2);
}
