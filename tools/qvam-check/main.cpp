// qvam-check: plays the plug-in against a daemon and reports, rule by rule, whether the daemon
// keeps its side of the command channel (default) or of the event channel (`events`).

#include <cjson/cJSON.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "check.h"
#include "progress.h"
#include "qvam/catalogue.h"
#include "qvam/link.h"
#include "tool_options.h"

namespace {

// How far the rules are, for the progress line on a terminal.
struct State {
  std::mutex lock;
  size_t done = 0;
  size_t total = 0;
  std::string doing;
};

State& state() {
  static State s;
  return s;
}

// "qvam-check: SIDE side: N of M rules done, S s[; DOING]".
std::string progress_text(const char* side, double seconds) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  std::string text = std::string("qvam-check: ") + side + " side: " + std::to_string(s.done) +
                     " of " + std::to_string(s.total) + " rules done, " +
                     std::to_string(static_cast<long long>(seconds)) + " s";
  if (!s.doing.empty()) text += "; " + s.doing;
  return text;
}

tool::Program program() {
  const qvam::CommandInfo* probe = qvam::find_command(check::Options().probe_code);
  char about[2048];
  std::snprintf(
      about, sizeof about,
      "commands (the default) checks the daemon's command socket (default: the path the "
      "plug-in uses): one connection per request, probe connections tolerated, the sequence "
      "number echoed, exactly the announced reply body, a request body sent in pieces, replies "
      "within the time-out (default 10 s), parallel requests, a reply to an unknown code. "
      "--code names the harmless request code used for the probes (default %d, %s).\n\n"
      "events creates an event socket as the plug-in's start-up does (work directory, "
      "\"event_socket_\" and NAME, default \"check\") and checks that the daemon connects "
      "within --wait seconds (default 10) and writes --count (default 2) whole framed events "
      "of known types with a consistent uuid and global flag on one connection. --trigger "
      "first queues a scan (code %d) so that the daemon has something to report, and sends it "
      "again until it is answered.\n\n"
      "One line per rule (holds or FAILS, with the evidence), then a summary line.",
      probe->code, probe->name, QvAmRqHdr::enqueue_scheduled);
  return tool::Program(
      "qvam-check",
      {"[commands] [--socket PATH] [--timeout SECONDS] [--code N] [--json]",
       "events [--name NAME] [--count N] [--wait SECONDS] [--trigger] [--socket PATH] [--json]"},
      about,
      {{"socket", "PATH", "the daemon's command socket (default: the plug-in's path)"},
       {"timeout", "SECONDS", "commands: the longest wait for a reply (default 10)"},
       {"code", "N", "commands: the request code of the probes"},
       {"name", "NAME", "events: the event socket's name (default check)"},
       {"count", "N", "events: the events to read on one connection (default 2)"},
       {"wait", "SECONDS", "events: the wait for the connection and each event (default 10)"},
       {"trigger", nullptr, "events: queue a scan first, retried until the daemon answers"},
       {"json", nullptr, "print the results as one JSON object"}},
      "Exit status: 0 when every rule holds, 1 when one fails, 2 on a usage error.");
}

}  // namespace

void check::progress(size_t done, size_t total, const std::string& doing) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  s.done = done;
  s.total = total;
  s.doing = doing;
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  check::Options o;
  o.socket = std::string(qvam::command_socket_path().utf8_str());
  bool events = false, json = false;
  const tool::Program info = program();
  const std::vector<std::string> operands =
      tool::parse(info, argc, argv, [&](const std::string& option, const char* value) {
        if (option == "json") {
          json = true;
        } else if (option == "trigger") {
          o.trigger = true;
        } else if (option == "socket") {
          o.socket = value;
        } else if (option == "name") {
          o.event_name = value;
        } else if (option == "timeout") {
          o.timeout = tool::decimal(option, value, 0.001, 86400);
        } else if (option == "wait") {
          o.event_wait = tool::decimal(option, value, 0.001, 86400);
        } else if (option == "count") {
          o.event_count = static_cast<int>(tool::integer(option, value, 1, 1000000));
        } else if (option == "code") {
          o.probe_code = static_cast<int>(tool::integer(option, value, 0, 2147483647));
        }
      });
  if (operands.size() > 1) tool::usage_error(info, "unexpected argument " + operands[1]);
  if (!operands.empty()) {
    if (operands[0] == "events") {
      events = true;
    } else if (operands[0] != "commands") {
      tool::usage_error(info, "unknown side " + operands[0] + " (commands or events)");
    }
  }

  const char* side = events ? "event" : "command";
  std::vector<check::Result> results;
  {
    tool::Progress line([side](double seconds) { return progress_text(side, seconds); }, 0.5);
    results = events ? check::check_events(o) : check::check_commands(o);
  }
  int holds = 0;
  for (const auto& r : results) holds += r.holds;
  const int fails = static_cast<int>(results.size()) - holds;
  if (json) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "side", events ? "events" : "commands");
    cJSON* rules = cJSON_AddArrayToObject(root, "rules");
    for (const auto& r : results) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddStringToObject(item, "rule", r.rule.c_str());
      cJSON_AddBoolToObject(item, "holds", r.holds);
      cJSON_AddStringToObject(item, "evidence", r.evidence.c_str());
      cJSON_AddItemToArray(rules, item);
    }
    cJSON_AddNumberToObject(root, "holds", holds);
    cJSON_AddNumberToObject(root, "fails", fails);
    char* text = cJSON_Print(root);
    std::printf("%s\n", text);
    cJSON_free(text);
    cJSON_Delete(root);
  } else {
    for (const auto& r : results) {
      std::printf("%-5s  %s: %s\n", r.holds ? "holds" : "FAILS", r.rule.c_str(),
                  r.evidence.c_str());
    }
    std::printf("%s side: %d rules, %d hold, %d fail\n", side, static_cast<int>(results.size()),
                holds, fails);
  }
  return fails == 0 ? 0 : 1;
}
