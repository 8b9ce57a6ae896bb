// Options of the daemon beyond the command socket.
//   --events PATH      connect to the plug-in's event socket at PATH and send the events that
//                      follow the commands (queued scans end with scan results, an inventory
//                      build reports its progress, integrity scans report completion)
//   --flood N          with --events: send N events of type 2 at once, as fast as possible
//   --body-size B      body bytes of each flood event (default 200)
//   --event-fault F    break the event side: cut (a frame shorter than announced, then hang up),
//                      type (type 6), uuid (a uuid with the global flag), close (hang up after
//                      every event)

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim {
namespace events {
void set_socket(const std::string& path);
void set_flood(long count);
void set_body_size(long size);
bool set_fault(const std::string& fault);
bool start();
}  // namespace events
}  // namespace sim

namespace {

bool number(const char* option, const char* text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) {
    std::fprintf(stderr, "qv_am_sim: %s takes a number from 0 to %ld, not %s\n", option, max, text);
    std::exit(2);
  }
  out = value;
  return true;
}

}  // namespace

bool sim_parse_option(int argc, char** argv, int& i) {
  const char* arg = argv[i];
  if (i + 1 >= argc) return false;
  long value = 0;
  if (std::strcmp(arg, "--events") == 0) {
    sim::events::set_socket(argv[++i]);
    return true;
  }
  if (std::strcmp(arg, "--event-fault") == 0) {
    if (!sim::events::set_fault(argv[++i])) {
      std::fprintf(stderr, "qv_am_sim: --event-fault takes cut, type, uuid or close\n");
      std::exit(2);
    }
    return true;
  }
  if (std::strcmp(arg, "--flood") == 0 && number(arg, argv[i + 1], 1000000000L, value)) {
    ++i;
    sim::events::set_flood(value);
    return true;
  }
  if (std::strcmp(arg, "--body-size") == 0 && number(arg, argv[i + 1], 64L << 20, value)) {
    ++i;
    sim::events::set_body_size(value);
    return true;
  }
  return false;
}

void sim_start_options() {
  if (!sim::events::start()) std::exit(2);
}
