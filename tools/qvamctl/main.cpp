// qvamctl: sends the plug-in's commands to the daemon from the command line.
//   qvamctl [--json] [--trace] [--mode N] [--timeout SECONDS] COMMAND [ARG...]
// Options may come before or after the command (one parser for all the tools, tool_options.h).

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "amInterface.h"
#include "ctl.h"
#include "progress.h"
#include "qvacore/trace.h"
#include "qvam/catalogue.h"
#include "qvam/limits.h"
#include "tool_options.h"

namespace ctl {

namespace {

// Commands register while static objects of other source files are being initialised, in an order
// the language does not fix between files. A static local is built on first use, so the map exists
// whichever registration comes first. Being a map, it also lists the commands sorted by name.
std::map<std::string, Command>& table() {
  static std::map<std::string, Command> commands;
  return commands;
}

// Levenshtein distance with one row of memory. After round i, row[j] is the number of edits
// between the first i letters of a and the first j of b; "stop_wm" and "stop_vm" give 1.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, since the next column needs it as its
      // diagonal.
      size_t above = row[j];
      // The three choices are dropping a letter, adding one, or replacing one, which costs nothing
      // when the letters are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Each letter is taken at its first possible place, which is enough to decide the question:
// "gstat" is found in "get_status". An empty part would match everything, so the caller asks for
// at least 4 letters.
bool is_subsequence(const std::string& part, const std::string& whole) {
  size_t k = 0;
  for (char c : whole) {
    if (k < part.size() && part[k] == c) ++k;
  }
  return k == part.size();
}

// Up to three command names near `name`: a small edit distance, or a name that holds it (as a
// piece, or its letters in order), best first.
std::vector<std::string> nearest_names(const std::string& name) {
  std::vector<std::tuple<size_t, size_t, std::string>> ranked;  // score, distance, name
  // Longer names may hold more typing errors: up to 11 letters allow 3 edits, 12 allow 4.
  const size_t limit = std::max<size_t>(3, name.size() / 3);
  for (const auto& entry : table()) {
    const std::string& candidate = entry.first;
    const size_t distance = edit_distance(name, candidate);
    size_t score = distance;
    // "sensor" is 13 edits from "get_sensor_activity" and would be dropped by the limit, but as a
    // piece of it the score becomes 1. The minimum length keeps one or two letters from matching a
    // large part of the table.
    if (name.size() >= 3 && candidate.find(name) != std::string::npos) {
      score = std::min<size_t>(score, 1);
    } else if (name.size() >= 4 && is_subsequence(name, candidate)) {
      score = std::min<size_t>(score, 2);
    }
    if (score <= limit) ranked.emplace_back(score, distance, candidate);
  }
  // Tuples compare from the left, so equal scores are ordered by true distance and then by name.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> names;
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) names.push_back(std::get<2>(ranked[i]));
  return names;
}

// "a", "a or b", "a, b or c".
std::string alternatives(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

using tool::print_wrapped;

// What the plug-in returns while the scan mode keeps a guarded command from sending, as the
// catalogue gives it ("0", "-1", "empty", "nothing", "false").
std::string skip_text(const char* skip) {
  const std::string text = skip;
  if (text == "empty") return "an empty text";
  if (text == "nothing") return "no text";
  if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
    return "status " + text;
  }
  return text;
}

// The help's "sends" text: the catalogue's facts of the command's code, then its own words.
std::string sends_text(const Command& command) {
  const qvam::CommandInfo* row = qvam::find_command(command.code);
  if (row == nullptr) return command.sends;
  std::string text = "Code " + std::to_string(row->code) + " (" +
                     (row->name ? row->name : "no name; \"Invalid\" in traces") + ")";
  switch (row->target) {
    case qvam::Target::uuid:
      text += " for UUID";
      break;
    case qvam::Target::uuid_default:
      text += " for UUID (- for the default, \"0000-0000-0000\")";
      break;
    case qvam::Target::global:
      text += ", global";
      break;
  }
  const bool body = std::string(row->request) != "none";
  if (!body) {
    text += ", no body.";
    if (*command.sends) text += std::string(" ") + command.sends;
  } else {
    text += *command.sends ? std::string("; ") + command.sends
                           : std::string("; body: ") + row->request + ".";
  }
  if (!row->locked) text += " Exchanged without the command lock.";
  switch (row->guard) {
    case qvam::Guard::none:
      text += " Not guarded.";
      break;
    case qvam::Guard::probe:
      text += " Not guarded, but the daemon is probed first; when it is down nothing is sent.";
      break;
    case qvam::Guard::guarded:
      text += " Guarded: while the scan mode is 0 nothing is sent and the result is " +
              skip_text(row->skip) + " (give --mode 1 or 2).";
      break;
    case qvam::Guard::own:
      text += std::string(" Guarded by a test of its own: while the scan mode is 0 nothing is ") +
              "sent and the result is " + row->skip + " (give --mode 1 or 2).";
      break;
  }
  if (row->target == qvam::Target::uuid) {
    text += " UUID names the machine; - sends a global request.";
  }
  return text;
}

void command_help(FILE* out, const Command& command) {
  std::fprintf(out, "usage: qvamctl %s%s%s\n", command.name, *command.usage ? " " : "",
               command.usage);
  print_wrapped(out, "  ", command.summary, 2);
  if (*command.calls) print_wrapped(out, "  calls:  ", command.calls, 10);
  print_wrapped(out, "  sends:  ", sends_text(command), 10);
  print_wrapped(out, "  prints: ", command.prints, 10);
}

// The command list of the help, from the command table.
void print_commands(FILE* out) {
  std::fprintf(out, "\nCommands:\n");
  for (const auto& entry : table()) {
    const Command& command = entry.second;
    const std::string lead = "  " + entry.first + (*command.usage ? " " : "") + command.usage;
    if (lead.size() <= 30) {
      print_wrapped(out, lead + std::string(32 - lead.size(), ' '), command.summary, 32);
    } else {
      std::fprintf(out, "%s\n", lead.c_str());
      print_wrapped(out, std::string(32, ' '), command.summary, 32);
    }
  }
  std::fprintf(out, "\nqvamctl COMMAND --help tells what a command sends and prints.\n");
}

const tool::Program kProgram(
    "qvamctl",
    {"[--json] [--trace] [--mode N] [--timeout SECONDS] COMMAND [ARG...]", "COMMAND --help",
     "--help-all"},
    "Calls one of the plug-in's exported commands (named by its Lua name, or by its\n"
    "exported name without \"qvam_\") and prints its result. Options may also follow\n"
    "the command (qvamctl get_scanmode --json); \"--\" ends them, and \"-\" and negative\n"
    "numbers are arguments.",
    {{"json", nullptr,
      "print one JSON object per command, e.g. {\"status\":0,\"lockdown\":false}, instead of "
      "\"name value\" lines; texts are JSON strings (a returned text is \"text\", an output "
      "parameter keeps its name), integers exact numbers"},
     {"trace", nullptr,
      "write the plug-in's \"AM\" trace records to standard error (or to QVA_TRACE_FILE); "
      "qvamctl trace tells more"},
     {"mode", "N",
      "set the scan mode first (0 disabled, 1 with, 2 without cloud scan); commands guarded by "
      "the scan mode (the readiness guard) are skipped while it is 0, which it is in every new "
      "qvamctl process"},
     {"timeout", "SECONDS",
      "receive time-out of the command connection in seconds (default 600, the plug-in's own "
      "default; init reads amgblcfg.xml for it)"},
     {"name", "NAME",
      "init, events, get_event, get_ac_event: the event socket's name (default am)"},
     {"help-all", nullptr, "this help, then the help of every command"}},
    "Exit status: 0 when the command succeeded, 1 when it failed, 2 on a usage\n"
    "error. Errors are written to standard error as one line; a guarded command that\n"
    "the readiness guard kept from sending says so there.",
    false, print_commands);

// The plug-in's error and warning log records (a daemon that cannot be reached, say), each as one
// line "qvamctl: COMMAND: text" like qvamctl's own errors, without wx's time stamps.
class ErrorLines : public wxLog {
 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    if (level > wxLOG_Warning) return;
    tool::progress_write(stderr, std::string("qvamctl: ") + command_name() + ": " +
                                     (level == wxLOG_Warning ? "warning: " : "") + utf8(message) +
                                     '\n');
  }
};

// What the running command waits for (waiting()), read by the progress line's thread.
struct Wait {
  std::mutex lock;
  std::string what;
  std::string bound;
};

Wait& current_wait() {
  static Wait wait;
  return wait;
}

// "waiting for WHAT, N s (BOUND)" after "qvamctl: COMMAND: ", or nothing for an empty WHAT.
std::string wait_text(const Command& command, double seconds) {
  Wait& wait = current_wait();
  std::lock_guard<std::mutex> lock(wait.lock);
  if (wait.what.empty()) return "";
  std::string text = std::string("qvamctl: ") + command.name + ": waiting for " + wait.what + ", " +
                     std::to_string(static_cast<long long>(seconds)) + " s";
  if (!wait.bound.empty()) text += " (" + wait.bound + ")";
  return text;
}

// No progress line while the plug-in's trace records go to standard error: they would break it.
bool progress_allowed() {
  if (!QvaCore::LogTraceIsEnabled(L"AM")) return true;
  const char* file = std::getenv("QVA_TRACE_FILE");
  return file != nullptr && *file != '\0';
}

// Runs the command; `completed` tells whether it ran to its end (no usage error or failure).
int run(const Command& command, const Args& args, bool& completed) {
  completed = false;
  try {
    int status = 0;
    {
      // A command with a request code waits for the daemon's reply within the time-out; the
      // commands that wait otherwise say so themselves (waiting()).
      if (command.code != 0) {
        waiting("the daemon", "time-out " + std::to_string(timeoutQvamCommandChannel) + " s");
      } else {
        waiting("the daemon");
      }
      std::optional<tool::Progress> line;
      if (progress_allowed()) {
        line.emplace([&command](double seconds) { return wait_text(command, seconds); }, 1.0);
      }
      status = command.run(args);
    }
    end_record();
    completed = true;
    return status;
  } catch (const UsageError& error) {
    discard_record();
    std::fprintf(stderr, "qvamctl: %s: %s (see qvamctl %s --help)\n", command.name, error.what(),
                 command.name);
    return 2;
  } catch (const Failure& error) {
    discard_record();
    fail(error.what());
    return 1;
  } catch (const std::bad_alloc&) {
    discard_record();
    fail("out of memory");
    return 1;
  }
}

// A line on standard error when the readiness guard kept a guarded command from sending: the
// scan mode was 0 when it ran (nothing else changes the scan mode but setup's switches).
void say_skipped(const Command& command) {
  const qvam::CommandInfo* row = qvam::find_command(command.code);
  if (row == nullptr || (row->guard != qvam::Guard::guarded && row->guard != qvam::Guard::own)) {
    return;
  }
  if (qvam_get_scanmode() != 0) return;
  std::fprintf(stderr,
               "qvamctl: %s: not sent: %s holds code %d (%s) back while the scan mode is 0 "
               "(give --mode 1 or 2)\n",
               command.name,
               row->guard == qvam::Guard::guarded ? "the readiness guard"
                                                  : "the command's own test of the scan mode",
               row->code, row->name ? row->name : "no name");
}

}  // namespace

void waiting(const std::string& what, const std::string& bound) {
  Wait& wait = current_wait();
  std::lock_guard<std::mutex> lock(wait.lock);
  wait.what = what;
  wait.bound = bound;
}

std::string setup_wait_bound() {
  // A probe is a connection attempt of kConnectBudgetSeconds (and up to a second more): one, then
  // kSetupAttempts more with a sleep after each.
  const int most = (qvam::kSetupAttempts + 1) * (qvam::kConnectBudgetSeconds + 1) +
                   qvam::kSetupAttempts * static_cast<int>(qvam::kSetupSleepSeconds);
  return "probes " + std::to_string(qvam::kSetupSleepSeconds) + " s apart, up to " +
         std::to_string(most) + " s";
}

// Returns true so that CTL_COMMAND can use the call to initialise a static variable, which is what
// runs it before main. A second command of the same name replaces the first.
bool register_command(const Command& command) {
  table()[command.name] = command;
  return true;
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  bool mode_given = false, timeout_given = false, help_all = false;
  long long mode = 0, timeout = 0;
  std::string event_name;
  const std::vector<std::string> operands = tool::parse(
      kProgram, argc, argv,
      [&](const std::string& option, const char* value) {
        if (option == "json") {
          set_json(true);
        } else if (option == "trace") {
          QvaCore::SetTraceComponents(L"AM");
        } else if (option == "mode") {
          mode = tool::integer(option, value, -2147483647LL - 1, 2147483647LL);
          mode_given = true;
        } else if (option == "timeout") {
          timeout = tool::integer(option, value, 1, 2147483647LL);
          timeout_given = true;
        } else if (option == "name") {
          event_name = value;
        } else if (option == "help-all") {
          help_all = true;
        }
      },
      [&](const std::vector<std::string>& so_far) {
        auto it = so_far.empty() ? table().end() : table().find(so_far[0]);
        if (it != table().end()) {
          command_help(stdout, it->second);
        } else {
          tool::print_help(kProgram, stdout);
        }
      });
  if (help_all) {
    tool::print_help(kProgram, stdout);
    for (const auto& entry : table()) {
      std::printf("\n");
      command_help(stdout, entry.second);
    }
    return 0;
  }
  if (operands.empty()) tool::usage_error(kProgram, "no command given");
  const std::string& name = operands[0];
  auto it = table().find(name);
  if (it == table().end()) {
    const std::vector<std::string> nearest = nearest_names(name);
    if (nearest.empty()) {
      std::fprintf(stderr, "qvamctl: unknown command %s (see qvamctl --help)\n", name.c_str());
    } else {
      std::fprintf(stderr, "qvamctl: unknown command %s (did you mean %s?)\n", name.c_str(),
                   alternatives(nearest).c_str());
    }
    return 2;
  }
  const Command& command = it->second;
  set_command_name(command.name);
  delete wxLog::SetActiveTarget(new ErrorLines);
  Args args(operands.begin() + 1, operands.end());
  if (!event_name.empty()) {
    if (std::string(command.usage).find("--name") == std::string::npos) {
      std::fprintf(stderr, "qvamctl: %s takes no --name (see qvamctl %s --help)\n", command.name,
                   command.name);
      return 2;
    }
    args.insert(args.begin(), {"--name", event_name});
  }
  const int given = static_cast<int>(args.size());  // --name NAME counts as two, as usage has it
  if (given < command.min_args || given > command.max_args) {
    std::fprintf(stderr, "qvamctl: usage: qvamctl %s%s%s\n", command.name,
                 *command.usage ? " " : "", command.usage);
    return 2;
  }
  if (mode_given) qvam_set_scanmode(static_cast<int>(mode));
  if (timeout_given) timeoutQvamCommandChannel = static_cast<int>(timeout);
  bool completed = false;
  const int status = run(command, args, completed);
  if (completed) say_skipped(command);
  return status;
}

}  // namespace ctl

int main(int argc, char** argv) { return ctl::main(argc, argv); }
