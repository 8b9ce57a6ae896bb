// The global table `agent` of the host's scripts:
//
//   agent.exit_channel()      a new exit channel: a full userdata whose first field is the int
//                             read end of a pipe, as the module's event waits expect
//   agent.signal(ch)          makes the channel readable (and it stays so)
//   agent.signalled(ch)       whether the channel has been signalled
//   agent.spawn(path, ...)    runs the script at `path` in a new Lua state on a new thread, with
//                             the given arguments (nil, booleans, numbers, strings, exit
//                             channels); returns a handle whose join() waits for the script and
//                             returns true, or false and the error with its traceback
//   agent.sleep_ms(n)         sleeps n milliseconds
//   agent.now_ms()            a monotonic clock in milliseconds
//
// The clock of the agent core library (QvaCore::TimeNowMillis, which the plug-in reads), for
// tests of what expires; one clock for the whole process, every state and thread sees it:
//
//   agent.clock_ms()          the library's clock now, in milliseconds since the epoch
//   agent.set_clock_ms(ms)    stops the library's clock at `ms`; it shows `ms` until it is set,
//                             advanced or given back
//   agent.advance_clock_ms(n) moves the stopped clock on by n milliseconds (n may be negative);
//                             a running clock is first stopped at the real time
//   agent.real_clock()        gives the library its real clock back
//
// Each of the four returns the library's clock as it is afterwards.
//
// An exit channel may be passed to other states; the pipe is closed when the last state lets go
// of it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "qvacore/clock.h"

namespace agent {

namespace {

constexpr char kChannelType[] = "qva-agent.exit_channel";
constexpr char kThreadType[] = "qva-agent.thread";

// ---- Exit channels ----

struct Pipe {
  int read_fd;
  int write_fd;
  std::atomic<int> users;
};

// The userdata block: the read end comes first, where the event waits read it.
struct ChannelBlock {
  int read_fd;
  Pipe* pipe;
};

void release(Pipe* pipe) {
  if (pipe != nullptr && pipe->users.fetch_sub(1) == 1) {
    close(pipe->read_fd);
    close(pipe->write_fd);
    delete pipe;
  }
}

// Pushes a channel userdata for `pipe`, which it shares (one more user).
void push_channel(lua_State* L, Pipe* pipe) {
  ChannelBlock* block = static_cast<ChannelBlock*>(lua_newuserdata(L, sizeof(ChannelBlock)));
  block->read_fd = -1;
  block->pipe = nullptr;
  luaL_setmetatable(L, kChannelType);
  pipe->users.fetch_add(1);
  block->read_fd = pipe->read_fd;
  block->pipe = pipe;
}

int channel_gc(lua_State* L) {
  ChannelBlock* block = static_cast<ChannelBlock*>(luaL_checkudata(L, 1, kChannelType));
  release(block->pipe);
  block->pipe = nullptr;
  return 0;
}

int exit_channel(lua_State* L) {
  // The userdata comes first: once the pipe exists, nothing can raise before it holds it.
  ChannelBlock* block = static_cast<ChannelBlock*>(lua_newuserdata(L, sizeof(ChannelBlock)));
  block->read_fd = -1;
  block->pipe = nullptr;
  luaL_setmetatable(L, kChannelType);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return luaL_error(L, "agent.exit_channel: pipe failed");
  // Signalling twice must not block.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  Pipe* pipe = new (std::nothrow) Pipe{fds[0], fds[1], {1}};
  if (pipe == nullptr) {
    close(fds[0]);
    close(fds[1]);
    return luaL_error(L, "agent.exit_channel: out of memory");
  }
  block->read_fd = pipe->read_fd;
  block->pipe = pipe;
  return 1;
}

Pipe* check_channel(lua_State* L, int arg) {
  ChannelBlock* block = static_cast<ChannelBlock*>(luaL_checkudata(L, arg, kChannelType));
  if (block->pipe == nullptr) luaL_argerror(L, arg, "closed exit channel");
  return block->pipe;
}

int signal(lua_State* L) {
  Pipe* pipe = check_channel(L, 1);
  const char byte = 'x';
  while (write(pipe->write_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

int signalled(lua_State* L) {
  Pipe* pipe = check_channel(L, 1);
  struct pollfd p = {pipe->read_fd, POLLIN, 0};
  lua_pushboolean(L, poll(&p, 1, 0) > 0);
  return 1;
}

// ---- Threads ----

// One value handed to another state.
struct Value {
  int type = LUA_TNIL;
  bool boolean = false;
  bool is_integer = false;
  lua_Integer integer = 0;
  lua_Number number = 0;
  std::string text;
  Pipe* channel = nullptr;  // one user held for the new state
};

struct Spawned {
  std::string path;
  std::vector<Value> args;
  std::thread thread;
  bool joined = false;
  bool ok = false;
  std::string error;
};

void push_value(lua_State* L, Value& value) {
  switch (value.type) {
    case LUA_TBOOLEAN:
      lua_pushboolean(L, value.boolean);
      break;
    case LUA_TNUMBER:
      if (value.is_integer) {
        lua_pushinteger(L, value.integer);
      } else {
        lua_pushnumber(L, value.number);
      }
      break;
    case LUA_TSTRING:
      lua_pushlstring(L, value.text.data(), value.text.size());
      break;
    case LUA_TUSERDATA:
      push_channel(L, value.channel);
      break;
    default:
      lua_pushnil(L);
  }
}

int push_args(lua_State* L) {
  Spawned* spawned = static_cast<Spawned*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  luaL_checkstack(L, static_cast<int>(spawned->args.size()), "too many arguments");
  for (Value& value : spawned->args) push_value(L, value);
  return static_cast<int>(spawned->args.size());
}

void thread_main(Spawned* spawned) {
  lua_State* L = new_state();
  if (L == nullptr) {
    spawned->error = "cannot create a Lua state";
    return;
  }
  lua_pushcfunction(L, push_args);
  lua_pushlightuserdata(L, spawned);
  if (lua_pcall(L, 1, LUA_MULTRET, 0) != LUA_OK) {
    spawned->error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "cannot pass the arguments";
  } else {
    spawned->ok = run_script(L, spawned->path.c_str(), lua_gettop(L), spawned->error);
  }
  lua_close(L);
}

void finish(Spawned* spawned) {
  if (!spawned->joined) {
    if (spawned->thread.joinable()) spawned->thread.join();
    spawned->joined = true;
    for (Value& value : spawned->args) {
      release(value.channel);
      value.channel = nullptr;
    }
  }
}

Spawned** check_thread(lua_State* L) {
  return static_cast<Spawned**>(luaL_checkudata(L, 1, kThreadType));
}

int thread_gc(lua_State* L) {
  Spawned** slot = check_thread(L);
  if (*slot != nullptr) {
    finish(*slot);
    delete *slot;
    *slot = nullptr;
  }
  return 0;
}

int thread_join(lua_State* L) {
  Spawned* spawned = *check_thread(L);
  if (spawned == nullptr) return luaL_error(L, "join of a finished thread handle");
  finish(spawned);
  lua_pushboolean(L, spawned->ok);
  if (spawned->ok) return 1;
  lua_pushlstring(L, spawned->error.data(), spawned->error.size());
  return 2;
}

// Builds the thread's description and starts it; runs with nothing of Lua in between, so that
// no Lua error can skip a destructor. False when the thread could not be started.
bool start(Spawned* spawned, const char* path, lua_State* L, int first, int last) {
  try {
    spawned->path = path;
    for (int i = first; i <= last; ++i) {
      Value value;
      value.type = lua_type(L, i);
      switch (value.type) {
        case LUA_TBOOLEAN:
          value.boolean = lua_toboolean(L, i);
          break;
        case LUA_TNUMBER:
          value.is_integer = lua_isinteger(L, i);
          value.integer = lua_tointeger(L, i);
          value.number = lua_tonumber(L, i);
          break;
        case LUA_TSTRING: {
          size_t length = 0;
          const char* data = lua_tolstring(L, i, &length);
          value.text.assign(data, length);
          break;
        }
        case LUA_TUSERDATA:
          value.channel = static_cast<ChannelBlock*>(lua_touserdata(L, i))->pipe;
          value.channel->users.fetch_add(1);
          break;
        default:
          break;
      }
      spawned->args.push_back(std::move(value));
    }
    spawned->thread = std::thread(thread_main, spawned);
    return true;
  } catch (...) {
    return false;
  }
}

int spawn(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const int last = lua_gettop(L);
  for (int i = 2; i <= last; ++i) {
    const int type = lua_type(L, i);
    if (type == LUA_TUSERDATA) {
      check_channel(L, i);
    } else if (type != LUA_TNIL && type != LUA_TBOOLEAN && type != LUA_TNUMBER &&
               type != LUA_TSTRING) {
      return luaL_argerror(L, i, "only nil, booleans, numbers, strings and exit channels");
    }
  }
  // The handle exists before the thread, so that its __gc always joins and frees it.
  Spawned** slot = static_cast<Spawned**>(lua_newuserdata(L, sizeof(Spawned*)));
  *slot = nullptr;
  luaL_setmetatable(L, kThreadType);
  *slot = new (std::nothrow) Spawned();
  if (*slot == nullptr || !start(*slot, path, L, 2, last)) {
    return luaL_error(L, "agent.spawn: cannot start a thread");
  }
  return 1;
}

int sleep_ms(lua_State* L) {
  const lua_Integer ms = luaL_checkinteger(L, 1);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

int now_ms(lua_State* L) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  lua_pushinteger(L, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return 1;
}

// ---- The agent core library's clock ----

std::atomic<bool> clock_stopped{false};
std::atomic<int64_t> stopped_clock_ms{0};

int64_t stopped_clock() { return stopped_clock_ms.load(); }

int clock_ms(lua_State* L) {
  lua_pushinteger(L, QvaCore::TimeNowMillis());
  return 1;
}

int set_clock_ms(lua_State* L) {
  stopped_clock_ms.store(luaL_checkinteger(L, 1));
  clock_stopped.store(true);
  QvaCore::SetTimeSource(stopped_clock);
  return clock_ms(L);
}

int advance_clock_ms(lua_State* L) {
  const lua_Integer n = luaL_checkinteger(L, 1);
  if (!clock_stopped.exchange(true)) {
    stopped_clock_ms.store(QvaCore::TimeNowMillis());
    QvaCore::SetTimeSource(stopped_clock);
  }
  stopped_clock_ms.fetch_add(n);
  return clock_ms(L);
}

int real_clock(lua_State* L) {
  QvaCore::SetTimeSource(nullptr);
  clock_stopped.store(false);
  return clock_ms(L);
}

}  // namespace

void open_agent_api(lua_State* L) {
  luaL_newmetatable(L, kChannelType);
  lua_pushcfunction(L, channel_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);

  luaL_newmetatable(L, kThreadType);
  lua_pushcfunction(L, thread_gc);
  lua_setfield(L, -2, "__gc");
  lua_newtable(L);
  lua_pushcfunction(L, thread_join);
  lua_setfield(L, -2, "join");
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);

  static const luaL_Reg functions[] = {{"exit_channel", exit_channel},
                                       {"signal", signal},
                                       {"signalled", signalled},
                                       {"spawn", spawn},
                                       {"sleep_ms", sleep_ms},
                                       {"now_ms", now_ms},
                                       {"clock_ms", clock_ms},
                                       {"set_clock_ms", set_clock_ms},
                                       {"advance_clock_ms", advance_clock_ms},
                                       {"real_clock", real_clock},
                                       {nullptr, nullptr}};
  luaL_newlib(L, functions);
  lua_setglobal(L, "agent");
}

}  // namespace agent
