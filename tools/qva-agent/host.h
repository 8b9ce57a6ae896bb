#pragma once

// The host's Lua states: every script, the main one and those started with agent.spawn, runs in
// a state prepared the same way.

#include <lua.hpp>
#include <string>

namespace agent {

// What every state of the process gets: the directory searched first for C modules (the host's
// own, where qvsp.so lies) and whether the agent object exists.
struct Host {
  std::string module_dir;
  bool with_dom = true;
};

// Set once by main before the first state is made.
void set_host(const Host& host);

// A new state with the standard libraries, package.cpath starting at the module directory, the
// global `dom` (the agent object as an "SLB.Dom" value, or nil) and the global table `agent`.
// Null when Lua cannot allocate a state.
lua_State* new_state();

// Installs the global table `agent` (agent_api.cpp).
void open_agent_api(lua_State* L);

// Loads the script at `path` and calls it with the `nargs` values on the top of the stack. On a
// Lua error returns false with the message and a traceback in `error`.
bool run_script(lua_State* L, const char* path, int nargs, std::string& error);

}  // namespace agent
