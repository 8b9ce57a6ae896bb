// The Lua module in a Lua state of the test: registration, the raw entries against a fake daemon
// with crafted replies, traces and warnings, and the argument errors.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "lua_entries.h"
#include "qvam/event.h"
#include "qvam/link.h"

// Loads the module into a fresh Lua state, runs short Lua chunks through run and eval, and
// compares what Lua prints with the expected text. LuaModule keeps the scan mode at DISABLE and
// covers what needs no command daemon: registration, event waits, the database lock and argument
// errors. Event waits get their peer from PendingDaemon. LuaCommands adds a FakeDaemon and the
// KITE mode, feeds the entries replies assembled byte by byte in little-endian order, and inspects
// the requests they send. WarningCapture and TraceCapture collect what is logged on the way.
extern "C" int luaopen_qvsp(lua_State* L);

using namespace testing_support;

namespace {

// Warnings with the source and function they were written for.
class WarningCapture : public wxLog {
 public:
  struct Warning {
    std::string text, file, function;
  };
  // Replaces wx's active log target and remembers the old one, so captures that overlap have to
  // end in reverse order.
  WarningCapture() { previous_ = wxLog::SetActiveTarget(this); }
  // The old target must be back before this object is gone, or wx would go on logging into a
  // destroyed one.
  ~WarningCapture() override { wxLog::SetActiveTarget(previous_); }
  // Returns a copy made under the lock, so the caller can walk it while further warnings arrive.
  std::vector<Warning> warnings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

 protected:
  // This hook is overridden because it still receives the record info with file and function,
  // which the plain text hooks of wxLog do not. Levels other than warning are dropped.
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    if (level != wxLOG_Warning) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // File and function may be null in the record, and building a std::string from null is
    // undefined, hence the fallback to an empty text.
    warnings_.push_back({std::string(msg.utf8_str()), info.filename ? info.filename : "",
                         info.func ? info.func : ""});
  }

 private:
  wxLog* previous_;
  // Mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<Warning> warnings_;
};

// Gives every test its own Lua state with the module bound to the global "qvam". The scan mode
// belongs to the process and not to that state, so it is set on both sides of a test.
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
    // lua_setfield takes the function off the top and finds the preload table just below it, at
    // -2. The pop that follows removes the table and leaves the stack as it was.
    lua_setfield(L, -2, "qvsp");
    lua_pop(L, 1);
    // An opener that fails shows up here as a non-empty error text, and the assertion keeps the
    // test body from running.
    ASSERT_EQ(run("qvam = require 'qvsp'"), "");
  }
  void TearDown() override {
    lua_close(L);
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  }

  // Runs a chunk; returns its error message, empty when it succeeded.
  std::string run(const std::string& chunk) {
    if (luaL_dostring(L, chunk.c_str()) == LUA_OK) return std::string();
    // lua_tostring gives null for an error value that is neither string nor number. The "?" keeps
    // the result non-empty, since an empty text means success. The message is copied before the
    // pop, because Lua may free the string afterwards.
    std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return message;
  }
  // Evaluates `expression` and returns the global `name` it set, as Lua prints it.
  std::string eval(const std::string& expression) {
    // Assigning to one global keeps just the first value of the expression. That is why tests wrap
    // calls in select('#', ...) to count results, or in table.concat to see all of them.
    const std::string error = run("__r = " + expression);
    if (!error.empty()) return "error: " + error;
    lua_getglobal(L, "__r");
    size_t n = 0;
    // Pushes the printed form as a second value, so two are popped below. Copying by length keeps
    // zero bytes. Lua floats print with a fraction, so 15.0 and 15 tell a float from an integer.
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
  // Clearing package.loaded makes require run the opener again. The removed get_scanmode has to
  // come back, while the added "mine" shows that the table was filled in place and not replaced.
  ASSERT_EQ(run("first = qvam; qvam.mine = 1; qvam.get_scanmode = nil\n"
                "package.loaded.qvsp = nil; second = require 'qvsp'"),
            "");
  EXPECT_EQ(eval("first == second and second.mine == 1 and type(second.get_scanmode)"), "function");
}

// Writes the lowest byte first: 1 becomes 01 00 00 00. The string must already reach to offset +
// 4, as nothing is appended.
void put_le32(std::string& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>(value >> (8 * i));
}

// A listening socket with the daemon's connection already pending, so that an event wait has
// something to do at once: the first call accepts it, a call after send_event reads the event,
// and once the daemon side is closed the next call notices the hang-up and forgets the connection.
class PendingDaemon {
 public:
  PendingDaemon() {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The process id keeps test processes running side by side apart, and the counter does so for
    // objects within one process.
    const std::string name =
        "qvsp-lua-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    // Copying starts at index 1, so the leading byte of sun_path stays zero, which marks an
    // abstract name on Linux.
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file
    // An abstract name has no terminator, and every byte within the length belongs to it. The
    // length therefore covers the family field, the leading zero and the name, and not the whole
    // structure.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    daemon_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listen_fd, 5), 0);
    // Succeeds although nobody has accepted yet, because the connection waits in the listen
    // backlog. Both ends can therefore be set up in one thread.
    EXPECT_EQ(connect(daemon_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  ~PendingDaemon() {
    if (daemon_fd >= 0) close(daemon_fd);
    close(listen_fd);
  }
  void hang_up() {
    // The descriptor is set to -1 so that the destructor does not close the same number again,
    // which might belong to another file by then.
    close(daemon_fd);
    daemon_fd = -1;
  }
  // Writes one framed event of type 1 (an agent event).
  void send_event(const std::string& uuid, const std::string& body) {
    // The head has 68 bytes: the type at 0, the uuid at 12 and the body length at 60, with the
    // body following at 68. For "hello" the length field holds 5 and the frame is 73 bytes long.
    std::string frame(68, '\0');
    put_le32(frame, 0, 1);
    put_le32(frame, 8, 1);
    // Overwrites as many bytes as it inserts, so the head keeps its size. The uuid must fit the 48
    // bytes up to offset 60, or the length written next would overwrite its end.
    frame.replace(12, uuid.size(), uuid);
    put_le32(frame, 60, static_cast<uint32_t>(body.size()));
    frame += body;
    EXPECT_EQ(write(daemon_fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  int listen_fd = -1;
  int daemon_fd = -1;

 private:
  static inline int counter_ = 0;
};

// A missing channel, a string and nil are handled alike: the wait goes on without an exit channel
// and logs the same text, which says "got nil" even for the string.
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
    // Builds a Lua call that passes all results to a function, which joins their count and the
    // type of the first. "1string" thus means exactly one value, a string. The same text is
    // evaluated three times, once for each state of the connection.
    const std::string call = std::string(
                                 "(function(...) return select('#', ...) .. type((...)) "
                                 "end)(qvam.") +
                             c.entry + "(" + std::to_string(daemon.listen_fd) + c.channel + "))";
    EXPECT_EQ(eval(call), "1string") << c.entry;  // accepts the daemon's connection
    daemon.send_event("vm-7", "hello");
    EXPECT_EQ(eval(call), "1string") << c.entry;  // reads the event
    EXPECT_NE(eval("__line"), "") << c.entry;
    EXPECT_NE(eval("__line:find('vm-7', 1, true) and __line:find('hello', 1, true)"), "nil")
        << eval("__line");
    daemon.hang_up();
    EXPECT_EQ(eval(call), "1string") << c.entry;  // notices the hang-up
    // The hang-up must also drop the remembered connection; -1 says that none is left for this
    // listening descriptor.
    EXPECT_EQ(qvam::event_connection(daemon.listen_fd), -1);
    const auto warnings = capture.warnings();
    // One warning for each of the three waits: accepting, reading the event and noticing the
    // hang-up.
    ASSERT_EQ(warnings.size(), 3u) << c.entry;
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
  // The result "1" is a count of one followed by an empty string. The entry is called twice in the
  // expression, and so is the next one, which makes four warnings in all. The 5 in the next call
  // is a number and no userdata, so it warns too.
  EXPECT_EQ(eval("select('#', qvam.get_sensor_event(-1)) .. qvam.get_sensor_event(-1)"), "1");
  EXPECT_EQ(eval("select('#', qvam.get_dc_event(-1, 5)) .. qvam.get_dc_event(-1, 5)"), "1");
  EXPECT_EQ(capture.warnings().size(), 4u);
}

TEST_F(LuaModule, EventWaitWithAnExitChannelDoesNotWarn) {
  WarningCapture capture;
  // Nothing is ever written to this pipe, so its read end never becomes readable and the exit
  // channel cannot be what ends a wait.
  int never_readable[2];
  ASSERT_EQ(pipe(never_readable), 0);
  // Passes the address of the read descriptor and not its value, so the array has to live as long
  // as the channel is used. The io.stdout call below covers full userdata, this one light
  // userdata.
  lua_pushlightuserdata(L, &never_readable[0]);
  lua_setglobal(L, "channel");
  EXPECT_EQ(eval("qvam.get_dc_event(-1, channel)"), "");
  EXPECT_EQ(eval("qvam.get_sensor_event(-1, io.stdout)"), "");
  PendingDaemon daemon;
  // The first call accepts the pending connection and the one after hang_up notices its end. Both
  // return an empty string, and the connection is forgotten before the listening socket closes.
  EXPECT_EQ(eval("qvam.get_event(" + std::to_string(daemon.listen_fd) + ", channel)"), "");
  daemon.hang_up();
  EXPECT_EQ(eval("qvam.get_event(" + std::to_string(daemon.listen_fd) + ", channel)"), "");
  EXPECT_TRUE(capture.warnings().empty());
  close(never_readable[0]);
  close(never_readable[1]);
}

TEST_F(LuaModule, EventDatabaseLockIsRecursiveAndFreeAfterAsManyUnlocks) {
  // The probe needs a thread of its own: the lock is recursive, so the thread that holds it would
  // get in again and learn nothing. The probe leaves at once when it does get in.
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
  // Takes the lock twice, once inside the assert that it returns no values. One unlock must
  // therefore leave it held, and the second must free it.
  ASSERT_EQ(run("assert(select('#', qvam.event_db_lock()) == 0); qvam.event_db_lock()"), "");
  EXPECT_FALSE(free_elsewhere());
  ASSERT_EQ(run("qvam.event_db_unlock()"), "");
  EXPECT_FALSE(free_elsewhere());
  // An unlock by a thread that does not hold it leaves the holder's lock alone.
  std::thread([] { qvsp::lua::event_db_unlock(nullptr); }).join();
  EXPECT_FALSE(free_elsewhere());
  ASSERT_EQ(run("assert(select('#', qvam.event_db_unlock()) == 0)"), "");
  EXPECT_TRUE(free_elsewhere());
}

TEST_F(LuaModule, NoOpCommandsAnswerWithTheirFixedValues) {
  // Joins the count and both values, with select(2, ...) fetching the second, since a call in the
  // middle of a list is cut to its first value. The text reads: two values, 0 and false.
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
// Used both for the messages and for the leak check. A message may stop after the function name,
// because it is searched for within the error. The number is that of the first argument that
// fails: process_scan_flow(1, 2, 3) reports #4 although #5 to #7 are missing as well.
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
    {"qvam.get_sensor_activity(1, 2)", "bad argument #3 to 'get_sensor_activity'"},
    {"qvam.get_sensor_indicator('x', 2, 3)", "bad argument #1 to 'get_sensor_indicator'"},
    {"qvam.handle_sensor_cmd(1)", "bad argument #2 to 'handle_sensor_cmd'"},
    {"qvam.im_realtime_status(true, 'a', 'b')", "bad argument #4 to 'im_realtime_status'"},
    {"qvam.im_set_ruleset(true, 'id')", "bad argument #3 to 'im_set_ruleset'"},
    {"qvam.im_migrate_baseline('path')", "bad argument #2 to 'im_migrate_baseline'"},
    {"qvam.im_get_baseline(1, 2, 3)", "bad argument #4 to 'im_get_baseline'"},
    {"qvam.set_sensor_xdr_config()", "bad argument #1 to 'set_sensor_xdr_config'"},
    {"qvam.sync_manual('vm')", "bad argument #2 to 'sync_manual'"},
    {"qvam.sync_manual(nil, '{}')", "bad argument #1 to 'sync_manual'"},
    {"qvam.recommendation_scan('vm', {})", "bad argument #2 to 'recommendation_scan'"},
    {"qvam.build_inventory()", "bad argument #1 to 'build_inventory'"},
    {"qvam.set_ruleset(true, 'id')", "bad argument #3 to 'set_ruleset'"},
    {"qvam.get_inventory(0, 100)", "bad argument #3 to 'get_inventory'"},
};

TEST_F(LuaModule, ArgumentErrorsNameThePosition) {
  for (const ArgError& e : kArgErrors) {
    // The chunk position that Lua puts in front of the message is the reason for searching and not
    // comparing.
    const std::string error = run(e.call);
    EXPECT_NE(error.find(e.message), std::string::npos) << e.call << ": " << error;
  }
}

size_t heap_in_use() {
  // glibc counts large blocks that it maps separately in hblkhd, so the sum of both fields is
  // needed to see all memory in use.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A Lua error leaves the entry by longjmp and skips C++ destructors. An entry that builds a string
// object before its last argument check would lose that object's memory on every failing call,
// which this test makes visible.
TEST_F(LuaModule, ArgumentErrorsLeakNothing) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer does not see the setjmp of the uninstrumented Lua, so each of these longjmps
  // leaves a frame on its shadow stack until it overflows; it has no leak checker anyway.
  GTEST_SKIP() << "no leak check under ThreadSanitizer";
#endif
  // Enough calls that a leaked wxString or std::string per call would show as megabytes.
  std::string chunk = "for i = 1, 20000 do\n";
  // Each pcall catches its error, so one round goes through the whole table.
  for (const ArgError& e : kArgErrors)
    chunk += std::string("  pcall(function() ") + e.call + " end)\n";
  chunk += "end\ncollectgarbage()";
  // Collecting before the first measurement and at the end of the chunk keeps Lua's own garbage
  // out of the difference.
  ASSERT_EQ(run("collectgarbage()"), "");
  const size_t before = heap_in_use();
  ASSERT_EQ(run(chunk), "");
  // The margin is 262,144 bytes. A single entry losing 32 bytes per call would add 640,000 over
  // the 20,000 rounds and fail, while ordinary heap movement has room.
  EXPECT_LT(heap_in_use(), before + 256 * 1024);
}

// ---- Entries against the fake daemon ----

// A fixture with the readiness guard open and a fake daemon on the command socket.
class LuaCommands : public LuaModule {
 protected:
  // The locale matters because ruleset texts leave in its encoding. The base SetUp sets the mode
  // to DISABLE, so KITE has to be set after it.
  void SetUp() override {
    std::setlocale(LC_ALL, "");  // the host's locale (C.UTF-8 in the tests)
    LuaModule::SetUp();
    qvam_set_scanmode(QVAM_SCANMODE_KITE);
  }
  // Lives from before SetUp until after TearDown, so one daemon serves the whole test. Its request
  // list grows with every command, while reply_always changes the answer for the commands that
  // follow.
  FakeDaemon daemon;
};

// Lowest byte first, like the 32-bit form: 11 at offset 8 puts 0b there and seven zero bytes
// behind it. The string must be long enough already.
void put_u64(std::string& out, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[offset + i] = static_cast<char>(value >> (8 * i));
}
void put_u32(std::string& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>(value >> (8 * i));
}

// An im_status reply: the 56-byte head, then the ruleset list and its NUL.
std::string im_status_reply(const std::string& rulesets) {
  // Starting from zeros leaves the flags that are not set below false, which the tests expect for
  // scanningForChanges and importingRuleset.
  std::string reply(56, '\0');
  reply[0] = 1;                             // buildingBaseline
  reply[2] = 1;                             // baselineExists
  put_u64(reply, 8, 11);                    // baselineItemsAdded
  put_u64(reply, 16, 22);                   // baselineBytesAdded
  put_u64(reply, 24, 33);                   // baselineItemsVisited
  put_u64(reply, 32, UINT64_MAX);           // rulesetError
  put_u64(reply, 40, 0x8000000000000000u);  // baselineScanTime: 2^63
  reply[48] = 1;                            // migrationComplete
  reply += rulesets;
  reply += '\0';
  // Written last because it holds the size of the whole reply. For the seven bytes of
  // "r\xc3\xa9gles" that is 56 + 7 + 1 = 64.
  put_u32(reply, 52, static_cast<uint32_t>(reply.size()));
  return reply;
}

TEST_F(LuaCommands, ImStatusTableHasItsElevenKeysAndUnsignedCounters) {
  daemon.reply_always(ok(0, im_status_reply("r\xc3\xa9gles")));
  TraceCapture traces;
  // The call inside select is reduced to its count, while the last call in the assignment spreads
  // over result and st. The daemon is therefore asked twice. Sorting the keys is needed because
  // pairs has no fixed order.
  ASSERT_EQ(run("n, result, st = select('#', qvam.im_get_status()), qvam.im_get_status()\n"
                "keys = {} for k, v in pairs(st) do keys[#keys + 1] = k .. '=' .. type(v) end\n"
                "table.sort(keys) keys = table.concat(keys, ' ')"),
            "");
  EXPECT_EQ(eval("n .. ' ' .. math.type(result) .. ' ' .. result"), "2 integer 0");
  EXPECT_EQ(eval("keys"),
            "baselineBytesAdded=number baselineExists=boolean baselineItemsAdded=number "
            "baselineItemsVisited=number baselineScanTime=number buildingBaseline=boolean "
            "importingRuleset=boolean migrationComplete=boolean rulesetError=number "
            "rulesetList=string scanningForChanges=boolean");
  EXPECT_EQ(eval("tostring(st.buildingBaseline) .. tostring(st.scanningForChanges) .. "
                 "tostring(st.baselineExists) .. tostring(st.migrationComplete) .. "
                 "tostring(st.importingRuleset)"),
            "truefalsetruetruefalse");
  // The counters arrive as Lua floats, hence "11.0", while the result itself is an integer.
  EXPECT_EQ(eval("st.baselineItemsAdded .. ' ' .. st.baselineBytesAdded .. ' ' .. "
                 "st.baselineItemsVisited"),
            "11.0 22.0 33.0");
  // UINT64_MAX has no exact double and rounds up to 2^64, while 2^63 is exact. Read as signed
  // numbers the two would be -1 and negative.
  EXPECT_EQ(eval("st.rulesetError == 2^64 and st.baselineScanTime == 2^63"), "true");
  EXPECT_EQ(eval("st.rulesetList"), "r\xc3\xa9gles");
  const auto records = traces.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "qvam_im_get_status succeeded");
  EXPECT_EQ(records.back().function, "ImGetStatus");
  EXPECT_EQ(records.back().file, "qva/plugins/am/am-plugin");
}

TEST_F(LuaCommands, ImStatusFailureIsTheResultAlone) {
  daemon.reply_always(ok(3));
  TraceCapture traces;
  // The daemon's status 3 does not reach the script: a failure is -1, and no table follows it.
  EXPECT_EQ(eval("select('#', qvam.im_get_status()) .. ' ' .. qvam.im_get_status()"), "1 -1");
  EXPECT_TRUE(traces.contains("qvam_im_get_status failed -1"));
}

TEST_F(LuaCommands, SapStatusIsATableAndNilOrNilAndTheError) {
  daemon.reply_always(
      ok(0,
         "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,"
         "\"sessionLastTime\":4,\"scanTotal\":5,\"scanLastTime\":18446744073709551615}"));
  ASSERT_EQ(run("n, st, err = select('#', qvam.sap.status()), qvam.sap.status()\n"
                "count = 0 for k in pairs(st) do count = count + 1 end"),
            "");
  // The count is 2 although the second value is nil, because select counts trailing nils as well.
  EXPECT_EQ(eval("n .. ' ' .. count .. ' ' .. tostring(err)"), "2 6 nil");
  EXPECT_EQ(eval("st.session + st.sessionRejected + st.sessionTotal + st.sessionLastTime + "
                 "st.scanTotal"),
            "15.0");
  // The reply holds the largest unsigned 64-bit number, which would turn negative if it were taken
  // as signed.
  EXPECT_EQ(eval("st.scanLastTime > 0"), "true");

  // With the mode at DISABLE the readiness guard refuses the call, so the error text comes from
  // the client side and not from the scripted reply.
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  ASSERT_EQ(run("n, st, err = select('#', qvam.sap.status()), qvam.sap.status()"), "");
  EXPECT_EQ(eval("n .. ' ' .. tostring(st) .. ' ' .. err"), "2 nil Anti-Malware service not ready");
}

TEST_F(LuaCommands, SensorReadOutsPassTheirNumbersAndTraceTheText) {
  daemon.reply_always(ok(0, "indicators"));
  TraceCapture traces;
  EXPECT_EQ(eval("qvam.get_sensor_indicator(10, 0, 0)"), "indicators");
  EXPECT_EQ(eval("qvam.get_sensor_activity(3, 4, 1700000000000)"), "indicators");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].hdr.code, QvAmRqHdr::get_sensor_indicator);
  // The limit leads the request body, and its lowest byte comes first.
  EXPECT_EQ(static_cast<unsigned char>(requests[0].body[0]), 10);
  EXPECT_EQ(requests[1].hdr.code, QvAmRqHdr::get_sensor_activity);
  EXPECT_TRUE(traces.contains("sensor_indicator: indicators, limit: 10, lastId: 0, timeNow: 0"));
  // A time in milliseconds does not fit an int: it is traced whole.
  EXPECT_TRUE(
      traces.contains("sensor_activity: indicators, limit: 3, lastId: 4, timeNow: 1700000000000"));

  daemon.reply_always(ok(1, "ignored"));
  // With status 1 the body is dropped: one empty string from the indicator, another from
  // get_metrics, so that just the count remains visible.
  EXPECT_EQ(eval("select('#', qvam.get_sensor_indicator(10, 0, 0)) .. "
                 "qvam.get_sensor_indicator(10, 0, 0) .. qvam.get_metrics()"),
            "1");
}

TEST_F(LuaCommands, DriverStatusIsUtf8AndTraced) {
  daemon.reply_always(ok(0, "pilote \xc3\xa9tat"));
  TraceCapture traces;
  EXPECT_EQ(eval("qvam.get_blp_drivers_status()"), "pilote \xc3\xa9tat");
  EXPECT_TRUE(traces.contains("BLP drivers status : pilote \xc3\xa9tat"));
}

TEST_F(LuaCommands, SensorCommandTracesShortOrInDetail) {
  // The zero byte separates what is counted from what is printed: the script gets all 5 bytes and
  // the trace says resp_len:5, but the traced response stops at "he".
  daemon.reply_always(ok(0, std::string("he\0lo", 5)));
  TraceCapture traces;
  EXPECT_EQ(eval("select('#', qvam.handle_sensor_cmd(7, 'abc'))"), "2");
  EXPECT_TRUE(traces.contains("qvam_handle_sensor_command. cmdId: 7"));
  traces.clear();
  ASSERT_EQ(run("result, response = qvam.handle_sensor_cmd(7, 'abc', true)"), "");
  EXPECT_EQ(eval("result .. ' ' .. #response"), "0 5");  // the zero byte kept
  std::vector<std::string> own;
  // Filtering by function leaves out the records written by other functions during the command.
  // What remains must be a single line, so the detailed form replaces the short one.
  for (const auto& record : traces.records())
    if (record.function == "HandleSensorCommand") own.push_back(record.message);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], "qvam_handle_sensor_command. cmdId: 7, request: abc, resp_len:5, response: he");
}

// A number or a missing argument gives -1 with a trace, not an argument error, and nothing is
// sent. Lua would count 1 as true, so the entry has to test the type itself.
TEST_F(LuaCommands, SapScanAbilityTakesOnlyABoolean) {
  TraceCapture traces;
  EXPECT_EQ(eval("qvam.set_sapscan_ability(1)"), "-1");
  EXPECT_EQ(eval("qvam.set_sapscan_ability()"), "-1");
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(traces.contains("unexpected parameter, skip function!"));
  EXPECT_EQ(eval("qvam.set_sapscan_ability(false)"), "0");
  EXPECT_TRUE(traces.contains("set sapscan ability to enable/disable: 0"));
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].hdr.code, QvAmRqHdr::set_sapscan_ability);
}

TEST_F(LuaCommands, MigrationTracesThePathAndNeverTheKey) {
  TraceCapture traces;
  EXPECT_EQ(eval("qvam.im_migrate_baseline('/var/db/base', 'S3cr3t-k3y')"), "0");
  bool path_traced = false;
  for (const auto& record : traces.records()) {
    // Applied to every captured record, whichever function wrote it, so that the key must not show
    // up at any level of the command.
    EXPECT_EQ(record.message.find("S3cr3t-k3y"), std::string::npos) << record.message;
    if (record.function == "ImMigrateBaseline" &&
        record.message.find("/var/db/base") != std::string::npos)
      path_traced = true;
  }
  EXPECT_TRUE(path_traced);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_NE(daemon.requests()[0].body.find("S3cr3t-k3y"), std::string::npos);  // sent, though
}

TEST_F(LuaCommands, RulesetTextsAreDecodedFromUtf8AndSentInTheLocaleEncoding) {
  TraceCapture traces;
  // The Lua escapes are decimal: 195 169 is c3 a9, one valid character. Byte 255 cannot occur in
  // UTF-8, so the file text is turned down.
  EXPECT_EQ(eval("qvam.im_set_ruleset(true, 'r\\195\\169', 'f\\255')"), "0");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // update, id NUL, file NUL: the invalid file text became empty.
  EXPECT_EQ(daemon.requests()[0].body, std::string("\x01r\xc3\xa9\0\0", 6));
  EXPECT_TRUE(traces.contains("IMSetRuleSet rulesetId=r\xc3\xa9, rulesetFile="));
}

// One bad sequence empties the whole text; ".." and "etc" around the overlong slash are not kept.
// The commands still go out and return 0.
TEST_F(LuaCommands, UtfEightInIsStrict) {
  // Forms that a lax decoder takes: an overlong "/" (three and four bytes), a surrogate, a code
  // point above U+10FFFF. Each is invalid UTF-8 and reaches the command as an empty text.
  const char* const bad_texts[] = {"\\224\\128\\175", "\\240\\128\\128\\175",
                                   "..\\224\\128\\175etc", "\\237\\160\\128",
                                   "\\244\\144\\128\\128"};
  for (const char* bad : bad_texts) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(eval(std::string("qvam.set_ruleset(true, 'id', '") + bad + "')"), "0");
    EXPECT_EQ(eval(std::string("qvam.im_set_ruleset(true, '") + bad + "', 'f')"), "0");
  }
  const auto sent = daemon.requests();
  // Each bad text gives two requests in a row: set_ruleset with the bad file at the even index,
  // im_set_ruleset with the bad id at the odd one.
  ASSERT_EQ(sent.size(), 2 * std::size(bad_texts));
  for (size_t i = 0; i < sent.size(); i += 2) {
    // The empty text shows up as a lone NUL: 01 "id" 00 00 for the file here, 01 00 "f" 00 for the
    // id below.
    EXPECT_EQ(sent[i].body, std::string("\x01id\0\0", 5)) << bad_texts[i / 2];
    EXPECT_EQ(sent[i + 1].body, std::string("\x01\0f\0", 4)) << bad_texts[i / 2];
  }
}

// Each call with the number of values it returns when the daemon answers `status`.
struct ResultCount {
  const char* call;
  int32_t status;
  std::string body;
  int count;
};

// Scripts unpack results by position, so the number of values is part of the interface. Some
// entries drop their second value on failure, as im_get_baseline does, while handle_sensor_cmd
// returns two either way.
TEST_F(LuaCommands, ResultCountsOnSuccessAndFailure) {
  const ResultCount cases[] = {
      {"qvam.im_get_baseline(1, 2, 3, 4)", 0, "baseline.db", 2},
      {"qvam.im_get_baseline(1, 2, 3, 4)", 1, "", 1},
      {"qvam.im_build_baseline()", 0, "", 1},
      {"qvam.im_scan_for_changes()", 5, "", 1},
      {"qvam.im_realtime_status(true, 'a;b', '', 'c')", 0, "", 1},
      {"qvam.set_sensor_xdr_config('<xdr/>')", 0, "", 0},
      {"qvam.set_sensor_xdr_config('<xdr/>')", 1, "", 0},
      {"qvam.reset_blp_failure_count()", 0, "", 1},
      {"qvam.reset_blp_failure_count()", 1, "", 1},
      {"qvam.get_metrics()", 0, "m", 1},
      {"qvam.handle_sensor_cmd(1, 'x')", 1, "", 2},
      {"qvam.handle_sensor_cmd(1, 'x')", 0, "answer", 2},
      {"qvam.im_set_ruleset(false, 'id', 'file')", 0, "", 1},
      {"qvam.im_set_ruleset(false, 'id', 'file')", 4, "", 1},
      {"qvam.im_migrate_baseline('path', 'key')", 4, "", 1},
      {"qvam.set_sapscan_ability(true)", 4, "", 1},
      {"qvam.interested_mqtt_topic('topic')", 0, "", 1},
      {"qvam.process_scan_flow(1, 2, 3, 'a', 5, 'b', 7)", 0, "", 0},
      {"qvam.get_process_chain(3)", 0, "", 1},
      {"qvam.restart_am_engine()", 0, "", 0},
  };
  for (const ResultCount& c : cases) {
    daemon.reply_always(ok(c.status, c.body));
    EXPECT_EQ(eval(std::string("select('#', ") + c.call + ")"), std::to_string(c.count))
        << c.call << " with status " << c.status;
  }
  daemon.reply_always(ok(0, "baseline.db"));
  EXPECT_EQ(eval("select(2, qvam.im_get_baseline(1, 2, 3, 4))"), "baseline.db");
  // Here 1 means success and 0 failure, the reverse of the commands that return 0 when they
  // succeed.
  EXPECT_EQ(eval("qvam.reset_blp_failure_count()"), "1");
  daemon.reply_always(ok(1));
  EXPECT_EQ(eval("qvam.reset_blp_failure_count()"), "0");
}

// An application-control status reply: the 60-byte head, then the ruleset list and its NUL.
std::string ac_status_reply(const std::string& rulesets) {
  std::string reply(60, '\0');
  reply[0] = 1;                    // lockdown
  reply[3] = 1;                    // autoAuthorize
  // Set so that the byte differs from zero, while the table the script gets must have no key for
  // it.
  reply[5] = 1;                    // the sixth flag
  put_u64(reply, 8, 100);          // autoAuthorizeStartTime
  put_u64(reply, 16, 200);         // autoAuthorizeEndTime
  put_u64(reply, 24, UINT64_MAX);  // inventoryItemsAdded
  put_u64(reply, 48, 9);           // rulesetError
  reply += rulesets;
  reply += '\0';
  // The total includes head and NUL: the nine bytes of the euro sign and "-rules" give 60 + 9 + 1
  // = 70.
  put_u32(reply, 56, static_cast<uint32_t>(reply.size()));
  return reply;
}

TEST_F(LuaCommands, AcStatusTableHidesTheSixthFlag) {
  daemon.reply_always(ok(0, ac_status_reply("\xe2\x82\xac-rules")));
  TraceCapture traces;
  ASSERT_EQ(run("n, result, st = select('#', qvam.get_ac_status()), qvam.get_ac_status()\n"
                "keys = {} for k, v in pairs(st) do keys[#keys + 1] = k .. '=' .. type(v) end\n"
                "table.sort(keys) keys = table.concat(keys, ' ')"),
            "");
  EXPECT_EQ(eval("n .. ' ' .. result"), "2 0");
  // Twelve keys and no thirteenth: a new key for the sixth flag would change this text.
  EXPECT_EQ(eval("keys"),
            "autoAuthorize=boolean autoAuthorizeEndTime=number autoAuthorizeStartTime=number "
            "creatingInventory=boolean importingRuleset=boolean inventoryBytesAdded=number "
            "inventoryExists=boolean inventoryItemsAdded=number inventoryItemsVisited=number "
            "lockdown=boolean rulesetError=number rulesetList=string");
  EXPECT_EQ(eval("tostring(st.lockdown) .. tostring(st.creatingInventory) .. "
                 "tostring(st.autoAuthorize) .. tostring(st.importingRuleset)"),
            "truefalsetruefalse");
  // 100 + 200 + 9, printed as a float like the other 64-bit fields.
  EXPECT_EQ(eval("st.autoAuthorizeStartTime + st.autoAuthorizeEndTime + st.rulesetError"), "309.0");
  EXPECT_EQ(eval("st.inventoryItemsAdded == 2^64"), "true");
  EXPECT_EQ(eval("st.rulesetList"), "\xe2\x82\xac-rules");
  EXPECT_TRUE(traces.contains("qvam_get_ac_status succeeded"));

  daemon.reply_always(ok(2));
  traces.clear();
  EXPECT_EQ(eval("select('#', qvam.get_ac_status()) .. ' ' .. qvam.get_ac_status()"), "1 -1");
  EXPECT_TRUE(traces.contains("qvam_get_ac_status failed -1"));
}

TEST_F(LuaCommands, ReplyTextCommandsReturnStatusAndResponseAndTraceCharacters) {
  daemon.reply_always(ok(7, "r\xc3\xa9ponse"));
  TraceCapture traces;
  // Three characters of two bytes each: the trace counts characters.
  EXPECT_EQ(
      eval("table.concat({qvam.recommendation_scan('vm-1', '\\195\\169\\195\\169\\195\\169')}, "
           "'|')"),
      "7|r\xc3\xa9ponse");
  // The request is three characters but six bytes long: the trace gives the former, the body
  // checked below has the latter.
  EXPECT_TRUE(traces.contains("calling qvam_recommendation_scan with request size: 3"));
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].uuid(), "vm-1");
  EXPECT_EQ(daemon.requests()[0].body, "\xc3\xa9\xc3\xa9\xc3\xa9");

  // The synchronous scan answers 0 and, for a failing daemon, its error report.
  traces.clear();
  // The daemon still answers 7, which the recommendation scan passed on to the script. Here it
  // turns into result 0 and a report with error code 247.
  ASSERT_EQ(run("n, result, response = select('#', qvam.sync_manual('vm-1', '{}')),"
                " qvam.sync_manual('vm-1', '{}')"),
            "");
  EXPECT_EQ(eval("n .. ' ' .. result .. ' ' .. tostring(response:find('247') ~= nil)"), "2 0 true");
  bool traced = false;
  for (const auto& r : traces.records())
    traced |= r.function == "qvam_scan_sync_manual_lua" &&
              r.message == "calling qvam_scan_sync_manual with request size: 2";
  EXPECT_TRUE(traced);
}

TEST_F(LuaCommands, OutParametersFollowOnlyASuccessfulResult) {
  std::string processes(12, '\0');
  put_u32(processes, 0, 40);
  put_u32(processes, 4, 2);
  processes += "a.out;b.out";
  processes += '\0';
  // Size of the entire reply: 12 bytes of numbers, 11 of text and the NUL make 24. The first two
  // numbers are the 40 processes and the 2 failures that the script gets back.
  put_u32(processes, 8, static_cast<uint32_t>(processes.size()));
  // get_inventory and the process check shrink to the bare result on failure. The two scans keep
  // two values, because their response is returned whatever the result is.
  const ResultCount cases[] = {
      {"qvam.get_inventory(0, 100, 1)", 0, std::string("/tmp/inv.db\0", 12), 2},
      {"qvam.get_inventory(0, 100, 1)", 1, "", 1},
      {"qvam.ac_check_running_processes()", 0, processes, 4},
      {"qvam.ac_check_running_processes()", 1, "", 1},
      {"qvam.update_feature('a', 'b')", 0, "", 2},
      {"qvam.build_inventory('scan-1')", 0, "", 1},
      {"qvam.set_ruleset(true, 'id', 'file')", 3, "", 1},
      {"qvam.set_ac_config(true, false, true)", 0, "", 0},
      {"qvam.sync_manual('vm', '{}')", 0, "answer", 2},
      {"qvam.sync_manual('vm', '{}')", 1, "", 2},
      {"qvam.recommendation_scan('vm', '{}')", 0, "answer", 2},
      {"qvam.recommendation_scan('vm', '{}')", 1, "", 2},
  };
  for (const ResultCount& c : cases) {
    daemon.reply_always(ok(c.status, c.body));
    EXPECT_EQ(eval(std::string("select('#', ") + c.call + ")"), std::to_string(c.count))
        << c.call << " with status " << c.status;
  }
  daemon.reply_always(ok(0, std::string("/tmp/inv.db\0", 12)));
  // The reply's closing NUL does not reach the script; the path ends at "inv.db".
  EXPECT_EQ(eval("table.concat({qvam.get_inventory(0, 100, 1)}, '|')"), "0|/tmp/inv.db");
  daemon.reply_always(ok(0, processes));
  EXPECT_EQ(eval("table.concat({qvam.ac_check_running_processes()}, '|')"), "0|40|2|a.out;b.out");
}

TEST_F(LuaCommands, InventoryBuildDefaultsItsCommandToZero) {
  EXPECT_EQ(eval("qvam.build_inventory('scan-\\195\\169')"), "0");
  EXPECT_EQ(eval("qvam.build_inventory('scan-2', 7)"), "0");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body has a fixed size whatever the scan id is. The id sits at offset 0 with its NUL, here
  // seven bytes plus one, and the command is a 32-bit number at offset 512.
  ASSERT_EQ(requests[0].body.size(), 1540u);
  EXPECT_EQ(requests[0].body.substr(0, 8), std::string("scan-\xc3\xa9\0", 8));
  EXPECT_EQ(requests[0].body.substr(512, 4), std::string(4, '\0'));
  EXPECT_EQ(requests[1].body.substr(512, 4), std::string("\x07\0\0\0", 4));
}

// Fractions are cut towards zero, so 1.9 gives 1 and -1.9 gives -1, which is sent as the unsigned
// value with all bits set. The string '42' converts, while a missing value, a table and NaN (0/0)
// become 0. 1e300 is held at the largest signed 64-bit number.
TEST_F(LuaCommands, AcConfigTimesAreTruncatedNumbers) {
  const struct {
    const char* call;
    uint64_t start, end;
    const char* trace;
  } cases[] = {
      {"qvam.set_ac_config(true, false, true)", 0, 0,
       "autoAuthorizeStartTime = 0 and autoAuthorizeEndTime = 0"},
      {"qvam.set_ac_config(true, false, true, 1.9, -1.9)", 1, UINT64_MAX,
       "autoAuthorizeStartTime = 1 and autoAuthorizeEndTime = -1"},
      {"qvam.set_ac_config(1, nil, 0, '42', {})", 42, 0,
       "autoAuthorizeStartTime = 42 and autoAuthorizeEndTime = 0"},
      {"qvam.set_ac_config(true, true, true, 1e300, 0/0)", INT64_MAX, 0,
       "autoAuthorizeStartTime = 9223372036854775807 and autoAuthorizeEndTime = 0"},
  };
  for (const auto& c : cases) {
    TraceCapture traces;
    // The daemon is shared by all cases, so the new request is checked against the number already
    // recorded.
    const size_t before = daemon.requests().size();
    EXPECT_EQ(eval(std::string("select('#', ") + c.call + ")"), "0") << c.call;
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.call;
    const std::string& body = requests.back().body;
    ASSERT_EQ(body.size(), 24u);
    uint64_t start = 0, end = 0;
    // Goes from the highest byte down to rebuild the little-endian numbers, the start time from
    // offset 8 and the end time from offset 16.
    for (int i = 7; i >= 0; --i) {
      start = start << 8 | static_cast<unsigned char>(body[8 + i]);
      end = end << 8 | static_cast<unsigned char>(body[16 + i]);
    }
    EXPECT_EQ(start, c.start) << c.call;
    EXPECT_EQ(end, c.end) << c.call;
    EXPECT_TRUE(traces.contains(std::string("Calling qvam_set_ac_config with ") + c.trace))
        << c.call;
  }
}

TEST_F(LuaCommands, RulesetTraceAndWideTexts) {
  TraceCapture traces;
  EXPECT_EQ(eval("qvam.set_ruleset(true, 'id-\\195\\169', 'bad-\\255')"), "0");
  bool traced = false;
  // Matches function and message on the same record. The flag prints as 1, and the invalid file
  // text shows as nothing after the equals sign.
  for (const auto& r : traces.records())
    traced |= r.function == "SetRuleSet" &&
              r.message == "SetRuleSet append=1, rulesetId=id-\xc3\xa9, rulesetFile=";
  EXPECT_TRUE(traced);
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The id must reach the daemon in its two-byte form, in spite of the rejected file text beside
  // it.
  EXPECT_NE(daemon.requests()[0].body.find("id-\xc3\xa9"), std::string::npos);
}

}  // namespace
