#pragma once

// qvamctl's command table, its output and its argument parsing. Each command family registers
// its commands from a file of its own with CTL_COMMAND and prints only through the helpers
// below, so that every command has the same two forms of output: "name value" lines, or one
// JSON object with --json.

#include <wx/string.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ctl {

using Args = std::vector<std::string>;

struct Command {
  const char* name;     // the Lua name of the entry, or the exported name without "qvam_"
  const char* calls;    // the exported functions it calls ("" for none)
  const char* usage;    // arguments, e.g. "UUID [TEXT]"
  const char* summary;  // one line: what the command does
  // The request code it sends, or 0. With a code the help's "sends" text begins with what the
  // command catalogue says of it (name, target, lock, guard), then `sends` (the body, "body: ...",
  // and more); without one `sends` is all of it (what is done instead of a request).
  int code;
  const char* sends;
  const char* prints;  // what is printed and when the exit status is 1
  int min_args;
  int max_args;
  int (*run)(const Args& args);  // prints the result; returns the exit status
};

bool register_command(const Command& command);

// ---- Output ----

// A field's name in text mode and in JSON (usually the same).
struct Name {
  Name(const char* both) : text(both), json(both) {}  // NOLINT: names are written as literals
  Name(const char* text_name, const char* json_name) : text(text_name), json(json_name) {}
  const char* text;
  const char* json;
};

void set_json(bool on);
bool json();

// "name value" in text mode; a member of the command's JSON object otherwise. Texts become JSON
// strings (bytes that are not UTF-8 as U+FFFD), integers exact JSON numbers, flags true/false
// (1/0 in text mode), lists arrays (one "name item" line per item in text mode).
void field(const Name& name, const std::string& value);
void field(const Name& name, const char* value);
void field(const Name& name, const wxString& value);
void field(const Name& name, const std::wstring& value);
void field(const Name& name, bool value);
void field(const Name& name, const std::vector<std::string>& values);
void field_signed(const Name& name, long long value);
void field_unsigned(const Name& name, unsigned long long value);
template <typename T,
          typename = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>>
void field(const Name& name, T value) {
  if constexpr (std::is_signed<T>::value) {
    field_signed(name, value);
  } else {
    field_unsigned(name, value);
  }
}
// "name text" in text mode, null in JSON: for a value that is not there at all.
void field_null(const Name& name, const char* text);

// The value alone on its line in text mode; the member `name` in JSON.
void value(const char* name, const std::string& text);
void value(const char* name, long long number);

// Ends one record: JSON prints the object gathered so far (one line), if any, and starts a new
// one; text mode flushes. main ends the last record of every command.
void end_record();
// Drops what a command gathered (JSON) when it ends with a usage error.
void discard_record();

// Printing helpers that give the exit status: 0 on success, 1 otherwise.
int print_status(int status);                                         // "status N"; 0 when N is 0
int print_flag(bool flag, const char* name = "result");               // "true"/"false"
int print_text(const std::string& text, const char* name = "text");   // the text, or "(empty)"
int print_text(const wxString& text, const char* name = "text");      // as UTF-8
int print_text(const std::wstring& text, const char* name = "text");  // as UTF-8

// For a command that returns nothing: no output in text mode, {} in JSON; exit status 0.
int print_nothing();

// The name of the command being run (set by main), for messages.
void set_command_name(const char* name);
const char* command_name();

// Writes "qvamctl: COMMAND: message" to standard error; returns 1.
int fail(const std::string& message);

// ---- Progress on a terminal ----

// What the command waits for from now on. While standard error is a terminal, a wait that lasts
// more than a second shows "qvamctl: COMMAND: waiting for WHAT, N s (BOUND)" there, rewritten in
// place and erased when the command prints or ends (tool::Progress). main sets the default: a
// command with a request code waits for the daemon within the time-out; an empty WHAT shows
// nothing.
void waiting(const std::string& what, const std::string& bound = "");
// The bound of qvam_setup's wait for the daemon, for waiting().
std::string setup_wait_bound();

// ---- Arguments ----

// Thrown by the parsers below (and by commands that check their arguments); main prints
// "qvamctl: COMMAND: message" and exits with status 2. Arguments are all parsed before anything
// is sent.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown when a command cannot go on for a reason other than its arguments (an unreadable
// file); main prints "qvamctl: COMMAND: message" and exits with status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "0", "false" / "1", "true".
bool flag_arg(const Args& args, size_t i, const char* what);
// A decimal number, or hexadecimal after "0x", within [min, max].
unsigned long long unsigned_arg(const Args& args, size_t i, const char* what,
                                unsigned long long max = ~0ULL);
long long signed_arg(const Args& args, size_t i, const char* what, long long min, long long max);
// The argument decoded from UTF-8; a usage error when it is not UTF-8.
wxString utf8_arg(const Args& args, size_t i, const char* what);
// The argument, or a null pointer for "-" or a missing one, so that a caller can pass "no text".
const char* arg_or_null(const Args& args, size_t i);
// The contents of the file the argument names ("-": standard input); a failure when unreadable.
std::string file_arg(const Args& args, size_t i);

// UTF-8 of a wide text.
std::string utf8(const wxString& text);
std::string utf8(const std::wstring& text);

}  // namespace ctl

#define CTL_CONCAT_(a, b) a##b
#define CTL_CONCAT(a, b) CTL_CONCAT_(a, b)
#define CTL_COMMAND(...) \
  static const bool CTL_CONCAT(ctl_command_, __LINE__) = ::ctl::register_command({__VA_ARGS__})
