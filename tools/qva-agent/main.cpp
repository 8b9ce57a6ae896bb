// qva-agent: a minimal stand-in of the host agent. It creates the agent object, then runs a Lua
// script in a state where `require "qvsp"` loads the plug-in next to this program.
//
//   qva-agent [--no-dom] [--app-name NAME] [--workdir DIR] [--env NAME=VALUE]... [--windows]
//             SCRIPT [ARG...]
//
// Exit status: 0 when the script ran to its end, 1 on a Lua error (message and traceback on
// standard error), 2 on a usage error, or the code the script gave to os.exit.

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SLB3/slb.h"
#include "host.h"
#include "qvacore/dom.h"
#include "tool_options.h"

namespace {

struct Options {
  bool dom = true;
  bool app_name_given = false;
  std::string app_name;
  std::string workdir;
  std::vector<std::pair<std::string, std::string>> env;
  bool windows = false;
  int script = 0;  // index of SCRIPT in argv
};

const tool::Program kProgram = {
    "qva-agent",
    {"[--no-dom] [--app-name NAME] [--workdir DIR] [--env NAME=VALUE]... [--windows] SCRIPT "
     "[ARG...]"},
    "A minimal host agent: creates the agent object, then runs the Lua script SCRIPT with\n"
    "its arguments, where require \"qvsp\" finds the plug-in next to this program first.\n"
    "Options end at SCRIPT: what follows it is the script's.",
    {{"no-dom", nullptr, "no agent object: dom is nil"},
     {"app-name", "NAME",
      "the agent's short application name (zima chooses the other socket "
      "directory)"},
     {"workdir", "DIR", "the plug-in work directory, with its trailing /"},
     {"env", "NAME=VALUE", "an environment entry of the agent object (may be repeated)"},
     {"windows", nullptr, "the agent says it protects Windows machines"}},
    "Exit status: 0 when the script ran to its end, 1 on a Lua error (message and\n"
    "traceback on standard error), 2 on a usage error, or the code the script gave to\n"
    "os.exit.",
    true,
};

void parse(int argc, char** argv, Options& options) {
  const std::vector<std::string> operands =
      tool::parse(kProgram, argc, argv, [&](const std::string& option, const char* value) {
        if (option == "no-dom") {
          options.dom = false;
        } else if (option == "windows") {
          options.windows = true;
        } else if (option == "app-name") {
          options.app_name_given = true;
          options.app_name = value;
        } else if (option == "workdir") {
          options.workdir = value;
        } else if (option == "env") {
          const std::string entry = value;
          const size_t equals = entry.find('=');
          if (equals == std::string::npos || equals == 0) {
            throw tool::BadUsage("--env takes NAME=VALUE, not \"" + entry + "\"");
          }
          options.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
      });
  if (operands.empty()) tool::usage_error(kProgram, "no SCRIPT given");
  // The operands are the tail of argv: SCRIPT and its arguments.
  options.script = argc - static_cast<int>(operands.size());
}

std::string own_directory(const char* argv0) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

void create_agent(const Options& options) {
  QvaCore::CDom* dom = QvaCore::CDom::CreateAgent();
  if (options.app_name_given) {
    dom->SetWxString(wxT("app.name.effective.short"), wxString(options.app_name.c_str()));
  }
  dom->SetPluginWorkdir(std::string(), options.workdir);
  for (const auto& entry : options.env) {
    dom->EnvSet(wxString(entry.first.c_str()), wxString(entry.second.c_str()));
  }
  dom->SetProtectingWindows(options.windows);
}

// `arg` as the stock interpreter makes it: the script at 0, its arguments from 1, the program and
// its options at negative indices.
void set_arg(lua_State* L, int argc, char** argv, int script) {
  lua_createtable(L, argc - script - 1, script);
  for (int i = 0; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  lua_setglobal(L, "arg");
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  Options options;
  parse(argc, argv, options);
  if (options.dom) create_agent(options);
  agent::set_host({own_directory(argv[0]), options.dom});

  lua_State* L = agent::new_state();
  if (L == nullptr) {
    std::fputs("qva-agent: cannot create a Lua state\n", stderr);
    return 1;
  }
  set_arg(L, argc, argv, options.script);
  for (int i = options.script + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
  std::string error;
  const bool ok = agent::run_script(L, argv[options.script], argc - options.script - 1, error);
  if (!ok) std::fprintf(stderr, "qva-agent: %s\n", error.c_str());
  // Closing the state joins the threads the script spawned and did not join.
  lua_close(L);
  if (options.dom) QvaCore::CDom::DestroyAgent();
  return ok ? 0 : 1;
}
