// The Lua module in a Lua state of the test: registration, the raw entries against a fake daemon
// with crafted replies, traces and warnings, and the argument errors.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fake_daemon.h"
#include "lua_entries.h"
#include "qvam/amInterface.h"
#include "qvam/event.h"
#include "qvam/link.h"

extern "C" int luaopen_qvsp(lua_State* L);

using namespace testing_support;

namespace {

// Warnings with the source and function they were written for.
class WarningCapture : public wxLog {
 public:
  struct Warning {
    std::string text, file, function;
  };
  WarningCapture() { previous_ = wxLog::SetActiveTarget(this); }
  ~WarningCapture() override { wxLog::SetActiveTarget(previous_); }
  std::vector<Warning> warnings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    if (level != wxLOG_Warning) return;
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.push_back({std::string(msg.utf8_str()), info.filename ? info.filename : "",
                         info.func ? info.func : ""});
  }

 private:
  wxLog* previous_;
  mutable std::mutex mutex_;
  std::vector<Warning> warnings_;
};

class LuaModule : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    L = luaL_newstate();
    luaL_openlibs(L);
    // require finds the module through package.preload, as if it had been loaded from disk.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    lua_pushcfunction(L, luaopen_qvsp);
    lua_setfield(L, -2, "qvsp");
    lua_pop(L, 1);
    ASSERT_EQ(run("qvam = require 'qvsp'"), "");
  }
  void TearDown() override {
    lua_close(L);
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  }

  // Runs a chunk; returns its error message, empty when it succeeded.
  std::string run(const std::string& chunk) {
    if (luaL_dostring(L, chunk.c_str()) == LUA_OK) return std::string();
    std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return message;
  }
  // Evaluates `expression` and returns the global `name` it set, as Lua prints it.
  std::string eval(const std::string& expression) {
    const std::string error = run("__r = " + expression);
    if (!error.empty()) return "error: " + error;
    lua_getglobal(L, "__r");
    size_t n = 0;
    const char* s = luaL_tolstring(L, -1, &n);
    std::string out(s, n);
    lua_pop(L, 2);
    return out;
  }

  lua_State* L = nullptr;
};

TEST_F(LuaModule, RequireReturnsTheNamespaceReachableAsSlbQvam) {
  EXPECT_EQ(eval("qvam == SLB.qvam and package.loaded.qvsp == qvam"), "true");
}

TEST_F(LuaModule, OpeningAgainRefillsTheSameTableAndKeepsWhatScriptsAdded) {
  ASSERT_EQ(run("first = qvam; qvam.mine = 1; qvam.get_scanmode = nil\n"
                "package.loaded.qvsp = nil; second = require 'qvsp'"),
            "");
  EXPECT_EQ(eval("first == second and second.mine == 1 and type(second.get_scanmode)"), "function");
}

// A listening socket with the daemon's connection already pending, so that an event wait has
// something to do at once: the first call accepts it, and once the daemon side is closed the
// next call notices the hang-up and forgets the connection.
class PendingDaemon {
 public:
  PendingDaemon() {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string name =
        "qvsp-lua-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    daemon_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listen_fd, 5), 0);
    EXPECT_EQ(connect(daemon_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  ~PendingDaemon() {
    if (daemon_fd >= 0) close(daemon_fd);
    close(listen_fd);
  }
  void hang_up() {
    close(daemon_fd);
    daemon_fd = -1;
  }
  int listen_fd = -1;
  int daemon_fd = -1;

 private:
  static inline int counter_ = 0;
};

TEST_F(LuaModule, EventWaitWithoutAnExitChannelWarnsAndStillWaits) {
  const struct {
    const char* entry;
    const char* channel;
    const char* function;
  } cases[] = {
      {"get_event", "", "GetEvent"},
      {"get_event", ", 'a string is no userdata'", "GetEvent"},
      {"get_ac_event", ", nil", "GetAcEvent"},
  };
  for (const auto& c : cases) {
    PendingDaemon daemon;
    WarningCapture capture;
    const std::string call = std::string(
                                 "(function(...) return select('#', ...) .. type((...)) "
                                 "end)(qvam.") +
                             c.entry + "(" + std::to_string(daemon.listen_fd) + c.channel + "))";
    EXPECT_EQ(eval(call), "1string") << c.entry;  // accepts the daemon's connection
    daemon.hang_up();
    EXPECT_EQ(eval(call), "1string") << c.entry;  // notices the hang-up
    EXPECT_EQ(qvam::event_connection(daemon.listen_fd), -1);
    const auto warnings = capture.warnings();
    ASSERT_EQ(warnings.size(), 2u) << c.entry;
    for (const auto& warning : warnings) {
      EXPECT_EQ(warning.text,
                "bad argument #2 - shouldExitChannel not setup (userdata expected, got nil)");
      EXPECT_EQ(warning.file, "qva/plugins/am/am-plugin");
      EXPECT_EQ(warning.function, c.function);
    }
  }
}

TEST_F(LuaModule, SensorAndDeviceControlEventWaitsReturnAtOnce) {
  WarningCapture capture;
  EXPECT_EQ(eval("select('#', qvam.get_sensor_event(-1)) .. qvam.get_sensor_event(-1)"), "1");
  EXPECT_EQ(eval("select('#', qvam.get_dc_event(-1, 5)) .. qvam.get_dc_event(-1, 5)"), "1");
  EXPECT_EQ(capture.warnings().size(), 4u);
}

TEST_F(LuaModule, EventWaitWithAnExitChannelDoesNotWarn) {
  WarningCapture capture;
  int never_readable[2];
  ASSERT_EQ(pipe(never_readable), 0);
  lua_pushlightuserdata(L, &never_readable[0]);
  lua_setglobal(L, "channel");
  EXPECT_EQ(eval("qvam.get_dc_event(-1, channel)"), "");
  EXPECT_EQ(eval("qvam.get_sensor_event(-1, io.stdout)"), "");
  PendingDaemon daemon;
  EXPECT_EQ(eval("qvam.get_event(" + std::to_string(daemon.listen_fd) + ", channel)"), "");
  daemon.hang_up();
  EXPECT_EQ(eval("qvam.get_event(" + std::to_string(daemon.listen_fd) + ", channel)"), "");
  EXPECT_TRUE(capture.warnings().empty());
  close(never_readable[0]);
  close(never_readable[1]);
}

TEST_F(LuaModule, EventDatabaseLockIsRecursiveAndFreeAfterAsManyUnlocks) {
  auto free_elsewhere = [] {
    std::atomic<bool> entered{false};
    std::thread other([&] {
      if (qvsp::event_db_section.TryEnter()) {
        entered = true;
        qvsp::event_db_section.Leave();
      }
    });
    other.join();
    return entered.load();
  };
  ASSERT_EQ(run("assert(select('#', qvam.event_db_lock()) == 0); qvam.event_db_lock()"), "");
  EXPECT_FALSE(free_elsewhere());
  ASSERT_EQ(run("qvam.event_db_unlock()"), "");
  EXPECT_FALSE(free_elsewhere());
  ASSERT_EQ(run("assert(select('#', qvam.event_db_unlock()) == 0)"), "");
  EXPECT_TRUE(free_elsewhere());
}

TEST_F(LuaModule, NoOpCommandsAnswerWithTheirFixedValues) {
  EXPECT_EQ(eval("table.concat({tostring(select('#', qvam.update_feature('a', 'b'))),"
                 " tostring(qvam.update_feature('a', 'b')),"
                 " tostring(select(2, qvam.update_feature('a', 'b')))}, ' ')"),
            "2 0 false");
  EXPECT_EQ(eval("qvam.interested_mqtt_topic('topic')"), "false");
  EXPECT_EQ(eval("select('#', qvam.process_scan_flow(1, 2, 3, 'a', 5, 'b', 7))"), "0");
  EXPECT_EQ(eval("select('#', qvam.get_process_chain(1)) .. qvam.get_process_chain(1)"), "1");
}

// Calls that must fail with a standard argument error, with the text that names the position.
struct ArgError {
  const char* call;
  const char* message;
};
const ArgError kArgErrors[] = {
    {"qvam.get_event()", "bad argument #1 to 'get_event' (number expected, got no value)"},
    {"qvam.get_ac_event('x')", "bad argument #1 to 'get_ac_event' (number expected, got string)"},
    {"qvam.process_scan_flow()", "bad argument #1 to 'process_scan_flow'"},
    {"qvam.process_scan_flow(1)", "bad argument #2 to 'process_scan_flow'"},
    {"qvam.process_scan_flow(1, 2, 3)", "bad argument #4 to 'process_scan_flow'"},
    {"qvam.process_scan_flow(1, 2, 3, 'a', 5, 'b')", "bad argument #7 to 'process_scan_flow'"},
    {"qvam.process_scan_flow(1, 2, 3, {}, 5, 'b', 7)", "bad argument #4 to 'process_scan_flow'"},
    {"qvam.get_process_chain('x')", "bad argument #1 to 'get_process_chain'"},
    {"qvam.update_feature('a')", "bad argument #2 to 'update_feature'"},
    {"qvam.interested_mqtt_topic()", "bad argument #1 to 'interested_mqtt_topic'"},
};

TEST_F(LuaModule, ArgumentErrorsNameThePosition) {
  for (const ArgError& e : kArgErrors) {
    const std::string error = run(e.call);
    EXPECT_NE(error.find(e.message), std::string::npos) << e.call << ": " << error;
  }
}

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(LuaModule, ArgumentErrorsLeakNothing) {
  // Enough calls that a leaked wxString or std::string per call would show as megabytes.
  std::string chunk = "for i = 1, 20000 do\n";
  for (const ArgError& e : kArgErrors)
    chunk += std::string("  pcall(function() ") + e.call + " end)\n";
  chunk += "end\ncollectgarbage()";
  ASSERT_EQ(run("collectgarbage()"), "");
  const size_t before = heap_in_use();
  ASSERT_EQ(run(chunk), "");
  EXPECT_LT(heap_in_use(), before + 256 * 1024);
}

}  // namespace
