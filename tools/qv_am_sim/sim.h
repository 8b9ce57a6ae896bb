#pragma once

// The reference daemon's command table. Every command family adds its codes from a file of its
// own with SIM_COMMAND; codes without an entry are answered with status 0 and no body.

#include <cstdint>
#include <string>
#include <vector>

#include "amInterface.h"

namespace sim {

struct Request {
  QvAmRqHdr hdr{};
  std::string uuid;  // empty for a global request
  std::string body;
};

struct Reply {
  int32_t status = 0;
  std::string body;
};

using Handler = Reply (*)(const Request&);

struct Command {
  int code;
  const char* answer;  // what the daemon answers, for --help
  Handler handler;
};

// Adds a command; later registrations of the same code win.
bool register_command(const Command& command);
const Command* find_command(int code);
std::vector<Command> commands();

// Runs after the reply to `request` was written (for example to send the events that follow a
// command). Set by the event side of the daemon; null when no event socket is given.
extern void (*after_reply)(const Request& request);

// Writes one line to standard output, whole, from any thread.
void log_line(const std::string& line);

// Logs one answered request, "request seq=S code=C name=N uuid=U len=L -> ANSWER" (not with
// --quiet).
void log_request(const Request& request, const std::string& answer);
// Counts a request in the totals the daemon reports when it stops.
void count_request(uint32_t seq);
// Ends the daemon as SIGTERM does, with at least `status` as its exit status.
void stop(int status);

namespace events {
// Connects to the plug-in's event socket at `path`, retrying for five seconds; -1 when it cannot.
int connect_retrying(const std::string& path);
bool write_all(int fd, const std::string& bytes);
// "event type=T name=N uuid=U len=L" (uuid "global" when empty).
void log_event(int32_t type, const std::string& uuid, size_t body_size);
}  // namespace events

// --replay FILE: answers as a captured daemon did (replay.h, replay_run.cpp).
namespace replay {
// Reads the capture; false, with a line on standard error, when it cannot.
bool load(const std::string& path);
bool active();
// Starts sending the captured events to `events_path` (empty: they are not sent).
void start(const std::string& events_path);
// Answers one live request (`live`: its header and body as they came) on `fd` and closes it.
void answer(int fd, const Request& request, const std::string& live);
// When the daemon stops: reports the captured requests that never came; the exit status.
int finish();
}  // namespace replay

}  // namespace sim

#define SIM_CONCAT_(a, b) a##b
#define SIM_CONCAT(a, b) SIM_CONCAT_(a, b)
#define SIM_COMMAND(code, answer, handler)               \
  static const bool SIM_CONCAT(sim_command_, __LINE__) = \
      ::sim::register_command({code, answer, handler})
