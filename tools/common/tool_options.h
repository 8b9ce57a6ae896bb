#pragma once

// The one option parser of the command-line tools. getopt_long reads the options (`--opt value`
// and `--opt=value`, unique abbreviations), which may come before, between and after the
// operands; "--" ends them, and "-" and negative numbers are operands. Every tool gets --help
// (the same shape everywhere, on standard output, exit status 0) and --version (the project's
// version), and every usage error is one line on standard error with exit status 2.

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tool {

struct Option {
  const char* name;  // the long name, without "--"
  const char* arg;   // the value's name in the help ("N", "PATH"); nullptr: a flag
  const char* help;  // what it does (wrapped in the help)
};

struct Program {
  Program(const char* name_, std::vector<std::string> synopsis_, std::string about_,
          std::vector<Option> options_, std::string epilog_, bool stop_at_operand_ = false,
          std::function<void(FILE*)> extra_ = nullptr)
      : name(name_),
        synopsis(std::move(synopsis_)),
        about(std::move(about_)),
        options(std::move(options_)),
        epilog(std::move(epilog_)),
        stop_at_operand(stop_at_operand_),
        extra(std::move(extra_)) {}
  const char* name;                   // as in messages, e.g. "qvam-load"
  std::vector<std::string> synopsis;  // the usage lines after the name
  std::string about;                  // paragraphs after the usage lines ("\n\n" between them)
  std::vector<Option> options;        // --help and --version are added at the end
  std::string epilog;                 // after the options: exit status, tables
  // Everything from the first operand on is an operand (a script and its own arguments).
  bool stop_at_operand;
  std::function<void(FILE*)> extra;  // printed after the epilog (a generated list)
};

// Thrown by an option's handler (or by the readers below) for a bad value: parse writes
// "PROGRAM: message (see PROGRAM --help)" on standard error and exits with status 2.
struct BadUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called for each option in order: its name (without "--") and its value (nullptr for a flag).
using Handler = std::function<void(const std::string& name, const char* value)>;
// Called for --help with the operands read so far instead of printing the help; parse then exits
// with status 0.
using HelpHook = std::function<void(const std::vector<std::string>& operands)>;

// Reads argv and returns the operands in order; --help and --version print and exit.
std::vector<std::string> parse(const Program& program, int argc, char** argv,
                               const Handler& handler, const HelpHook& help = nullptr);

void print_help(const Program& program, FILE* out);
// "NAME (qvsp) VERSION".
void print_version(const Program& program, FILE* out);
const char* version();

// Writes "PROGRAM: message (see PROGRAM --help)" on standard error and exits with status 2.
[[noreturn]] void usage_error(const Program& program, const std::string& message);

// A decimal integer within [min, max]; BadUsage "--OPTION takes a whole number from MIN to MAX,
// not "TEXT"" otherwise.
long long integer(const std::string& option, const char* text, long long min, long long max);
// A decimal number (a fraction allowed) within [min, max].
double decimal(const std::string& option, const char* text, double min, double max);
// One of `choices`; BadUsage "--OPTION takes A, B or C, not "TEXT"" otherwise.
std::string choice(const std::string& option, const char* text,
                   const std::vector<std::string>& choices);

// `text` wrapped at 79 columns, the first line after `lead`, the others indented by `indent`.
void print_wrapped(FILE* out, const std::string& lead, const std::string& text, size_t indent);

}  // namespace tool
