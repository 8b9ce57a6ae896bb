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

}  // namespace sim

#define SIM_CONCAT_(a, b) a##b
#define SIM_CONCAT(a, b) SIM_CONCAT_(a, b)
#define SIM_COMMAND(code, answer, handler)               \
  static const bool SIM_CONCAT(sim_command_, __LINE__) = \
      ::sim::register_command({code, answer, handler})
