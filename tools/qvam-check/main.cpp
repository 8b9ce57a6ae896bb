// qvam-check: plays the plug-in against a daemon and reports, rule by rule, whether the daemon
// keeps its side of the command channel (default) or of the event channel (`events`).

#include <cjson/cJSON.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "qvam/catalogue.h"
#include "qvam/link.h"

namespace {

void usage(FILE* out) {
  const qvam::CommandInfo* probe = qvam::find_command(check::Options().probe_code);
  std::fprintf(
      out,
      "usage: qvam-check [commands] [--socket PATH] [--timeout SECONDS] [--code N] [--json]\n"
      "       qvam-check events [--name NAME] [--count N] [--wait SECONDS] [--trigger]\n"
      "                         [--socket PATH] [--json]\n"
      "\n"
      "commands  checks the daemon's command socket (default: the path the plug-in uses):\n"
      "          one connection per request, probe connections tolerated, the sequence\n"
      "          number echoed, exactly the announced reply body, a request body sent in\n"
      "          pieces, replies within the time-out (default 10 s), parallel requests,\n"
      "          a reply to an unknown code. --code names the harmless request code used\n"
      "          for the probes (default %d, %s).\n"
      "events    creates an event socket as the plug-in's start-up does (work directory,\n"
      "          \"event_socket_\" and NAME, default \"check\") and checks that the daemon\n"
      "          connects within --wait seconds (default 10) and writes --count (default 2)\n"
      "          whole framed events of known types with a consistent uuid and global flag\n"
      "          on one connection. --trigger first queues a scan (code %d) so that the\n"
      "          daemon has something to report.\n"
      "\n"
      "One line per rule (holds or FAILS, with the evidence), then a summary line.\n"
      "Exit status: 0 when every rule holds, 1 when one fails, 2 on a usage error.\n",
      probe->code, probe->name, QvAmRqHdr::enqueue_scheduled);
}

bool number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  check::Options o;
  o.socket = std::string(qvam::command_socket_path().utf8_str());
  bool events = false, json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    double v = 0;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "commands" && i == 1) {
    } else if (a == "events" && i == 1) {
      events = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--trigger") {
      o.trigger = true;
    } else if (a == "--socket" && i + 1 < argc) {
      o.socket = value();
    } else if (a == "--name" && i + 1 < argc) {
      o.event_name = value();
    } else if (a == "--timeout" && i + 1 < argc && number(value(), &v)) {
      o.timeout = v;
    } else if (a == "--wait" && i + 1 < argc && number(value(), &v)) {
      o.event_wait = v;
    } else if (a == "--count" && i + 1 < argc && number(value(), &v) && v >= 1) {
      o.event_count = static_cast<int>(v);
    } else if (a == "--code" && i + 1 < argc && number(value(), &v)) {
      o.probe_code = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "qvam-check: bad argument %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }

  const auto results = events ? check::check_events(o) : check::check_commands(o);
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
    std::printf("%s side: %d rules, %d hold, %d fail\n", events ? "event" : "command",
                static_cast<int>(results.size()), holds, fails);
  }
  return fails == 0 ? 0 : 1;
}
