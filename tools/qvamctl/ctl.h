#pragma once

// qvamctl's command table. Each command family registers its commands from a file of its own
// with CTL_COMMAND.

#include <string>
#include <vector>

namespace ctl {

using Args = std::vector<std::string>;

struct Command {
  const char* name;   // the Lua name of the entry, or the exported name without "qvam_"
  const char* usage;  // arguments, e.g. "UUID [TEXT]"
  const char* help;   // what it sends and what it prints
  int min_args;
  int max_args;
  int (*run)(const Args& args);  // prints the result; returns the exit status
};

bool register_command(const Command& command);

// Printing helpers that give the exit status: 0 on success, 1 otherwise.
int print_status(int status);             // "status N"; success when N is 0
int print_flag(bool flag);                // "true" / "false"; success when true
int print_text(const std::string& text);  // the text; success when not empty

// A null pointer for "-" so that a caller can pass "no text".
const char* arg_or_null(const Args& args, size_t i);

}  // namespace ctl

#define CTL_CONCAT_(a, b) a##b
#define CTL_CONCAT(a, b) CTL_CONCAT_(a, b)
#define CTL_COMMAND(...) \
  static const bool CTL_CONCAT(ctl_command_, __LINE__) = ::ctl::register_command({__VA_ARGS__})
