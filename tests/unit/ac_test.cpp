// The application-control commands against the fake daemon: request bytes, the guard, the
// reading of each reply, traces and logged errors, and the failure paths.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "qvam/request_body.h"
#include "qvam/wire_ac.h"

using namespace testing_support;

namespace {

// Runs the application-control calls against an in-process fake daemon and checks both directions
// of the exchange. One table pairs calls with the request code and exact body they must produce;
// the sending test and the guard test both walk it. The other tests choose the daemon's reply
// first, make the call, then compare return value, outputs, traces and logged errors. Outputs
// start with marker values, so a failed query that writes to them is noticed. SetUp must enable a
// scan mode, because the guard otherwise answers -1 before any connection is made.
class AcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  }
  void TearDown() override { qvam_set_scanmode(QVAM_SCANMODE_DISABLE); }
};

// Gives the raw bytes of the value in host byte order, so expected bodies match requests built
// from the same integers on the same machine.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

// Outputs of the four queries, marked so that a change shows.
struct Outputs {
  // The markers differ from what the replies below carry. For example, status_reply brings
  // creatingInventory 0 and rulesetError 6, against true and 93 here, so even a partly applied
  // reply would show.
  unsigned int processes = 91, fails = 92;
  std::wstring fail_list = L"before", first = L"before", inventory = L"before";
  std::string second = "before";
  QvAc_Status status;
  Outputs() {
    status.creatingInventory = true;
    status.rulesetError = 93;
    status.rulesetList = L"before";
  }
  // The constructor never sets status.lockdown, so this check relies on the record starting with
  // it false. Status replies in these tests carry lockdown 1, which makes it a useful witness of
  // an early write.
  bool untouched() const {
    return processes == 91 && fails == 92 && fail_list == L"before" && first == L"before" &&
           inventory == L"before" && second == "before" && status.creatingInventory &&
           !status.lockdown && status.rulesetError == 93 && status.rulesetList == L"before";
  }
};

struct Command {
  // Not unique: the variant with the trailing underscore is reported by the guard under the plain
  // name, so three table rows share "qvam_build_inventory".
  const char* name;  // as the guard names it
  std::function<int(Outputs&)> call;
  int code;
  // Compared byte for byte, padding and terminators included, so padding the command failed to
  // zero would fail the test.
  std::string body;
};

std::vector<Command> every_command() {
  // The longest identifier that fits: 511 bytes plus the terminating NUL fill the 512-byte field.
  const std::wstring id511(511, L'i');
  // The bodies show three layouts. The configuration is 3 flag bytes, 5 bytes of padding and two
  // 8-byte times, 24 in all. An inventory request has fixed fields of 512 + 4 + 1024 = 1540 bytes
  // whatever the texts' lengths. A ruleset is packed instead: one flag byte, then two
  // NUL-terminated texts, so two empty texts give 3 bytes. The inventory query pads its last
  // 4-byte number to reach 24 bytes.
  return {
      {"qvam_set_ac_config",
       [](Outputs&) { return qvam_set_ac_config(true, false, true, 1, ~0ul); }, 27,
       std::string("\1\0\1", 3) + zeros(5) + u64(1) + u64(~0ull)},
      {"qvam_build_inventory", [](Outputs&) { return qvam_build_inventory(L"scan-\u00e9", 7); }, 24,
       "scan-\xc3\xa9" + zeros(505) + u32(7) + zeros(1024)},
      {"qvam_build_inventory",
       [](Outputs&) {
         char extra[] = "paths=/usr";
         // The command number is signed; -1 must travel as the four bytes of 0xffffffff.
         return qvam_build_inventory_(L"s", -1, extra);
       },
       24, "s" + zeros(511) + u32(0xffffffff) + "paths=/usr" + zeros(1014)},
      {"qvam_build_inventory", [=](Outputs&) { return qvam_build_inventory(id511, 3); }, 24,
       std::string(511, 'i') + zeros(1) + u32(3) + zeros(1024)},
      {"qvam_set_ruleset", [](Outputs&) { return qvam_set_ruleset(true, L"", L""); }, 26,
       std::string("\1\0\0", 3)},
      {"qvam_set_ruleset",
       [](Outputs&) { return qvam_set_ruleset(false, L"rs-1", L"/opt/r\u00e9.bin"); }, 26,
       std::string("\0rs-1\0/opt/r\xc3\xa9.bin\0", 19)},
      {"qvam_ac_check_running_processes",
       [](Outputs& o) {
         return qvam_ac_check_running_processes(o.processes, o.fails, o.fail_list);
       },
       30, ""},
      {"qvam_get_ac_metrics", [](Outputs& o) { return qvam_get_ac_metrics(o.first, o.second); }, 29,
       ""},
      {"qvam_get_inventory",
       [](Outputs& o) { return qvam_get_inventory(5, 100, 0xfffffffe, o.inventory); }, 25,
       u64(5) + u64(100) + u32(0xfffffffe) + zeros(4)},
      {"qvam_get_ac_status", [](Outputs& o) { return qvam_get_ac_status(o.status); }, 28, ""},
  };
}

TEST_F(AcTest, EachCommandSendsItsCodeAndBodyAsAGlobalRequest) {
  for (const Command& c : every_command()) {
    SCOPED_TRACE(c.name + std::string(" code ") + std::to_string(c.code));
    // A fresh daemon per command keeps requests() down to this command's own request.
    FakeDaemon daemon;
    Outputs out;
    // The return value is left unchecked, since the daemon was given no reply suited to the
    // queries; only the request matters here.
    c.call(out);
    auto got = daemon.requests();
    // Must be fatal, because the lines below index got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.code, c.code);
    // A global request is marked twice in the header: by an empty uuid and by flags 1.
    EXPECT_EQ(got[0].uuid(), "");
    EXPECT_EQ(got[0].hdr.flags, 1u);
    EXPECT_EQ(got[0].hdr.data_len, c.body.size());
    EXPECT_EQ(got[0].body, c.body);
  }
}

TEST_F(AcTest, GuardSkipsEveryCommandWithMinusOne) {
  // Undoes the mode set in SetUp, so that the guard refuses.
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  // Shared by the whole loop, so the single connection count at the end covers the entire table.
  FakeDaemon daemon;
  for (const Command& c : every_command()) {
    SCOPED_TRACE(c.name);
    // Created anew for each command: rows that share a guard name could otherwise pass on the
    // message left by an earlier row.
    TraceCapture traces;
    Outputs out;
    EXPECT_EQ(c.call(out), -1);
    EXPECT_TRUE(out.untouched());
    EXPECT_TRUE(
        traces.contains(std::string("KELT RPC is not ready, skip to send ") + c.name + "."));
  }
  EXPECT_EQ(daemon.connections(), 0u);
}

TEST_F(AcTest, SendCommandsReturnTheDaemonsStatus) {
  FakeDaemon daemon;
  // The status comes back unchanged, positive values included, and the reply's body plays no part
  // for commands that only send.
  daemon.reply_always(ok(7, "ignored"));
  EXPECT_EQ(qvam_set_ac_config(false, false, false, 0, 0), 7);
  EXPECT_EQ(qvam_build_inventory(L"s", 0), 7);
  EXPECT_EQ(qvam_set_ruleset(true, L"a", L"b"), 7);
  // The same call now returns 0, which shows that the 7 came from the daemon and not from the
  // command.
  daemon.reply_always(ok(0));
  EXPECT_EQ(qvam_set_ruleset(true, L"a", L"b"), 0);
}

// The limits count UTF-8 bytes, not wide characters, and each text needs one byte of its field for
// the NUL: 511 bytes at most for the identifier, 1023 for the extra text.
TEST_F(AcTest, TextsThatDoNotFitAreRefusedBeforeSending) {
  FakeDaemon daemon;
  std::string extra1024(1024, 'e');
  std::string extra1023(1023, 'e');
  EXPECT_EQ(qvam_build_inventory(std::wstring(512, L'i'), 0), -1);
  // Only 256 characters, but each takes two bytes, so the text fills the 512-byte field and leaves
  // no room for the NUL.
  EXPECT_EQ(qvam_build_inventory(std::wstring(256, L'\u00e9'), 0), -1);  // 512 UTF-8 bytes
  EXPECT_EQ(qvam_build_inventory_(L"s", 0, extra1024.data()), -1);
  // Checked before the accepted calls below, which do connect.
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_EQ(qvam_build_inventory_(L"s", 0, extra1023.data()), 0);
  // The largest mixed text that fits: 255 * 2 + 1 = 511 bytes.
  EXPECT_EQ(qvam_build_inventory(std::wstring(255, L'\u00e9') + L"i", 0), 0);  // 511 bytes
  EXPECT_EQ(daemon.requests().size(), 2u);
}

TEST_F(AcTest, WideTextsWithoutUtf8FormGoOutEmpty) {
  FakeDaemon daemon;
  // A lone surrogate is not a character and has no UTF-8 encoding, so the conversion fails.
  const std::wstring bad(1, static_cast<wchar_t>(0xd800));
  // The valid "ok" in front is lost as well: the text is replaced by an empty one as a whole, not
  // just shortened by the bad character. The file name converts separately and still goes out.
  qvam_set_ruleset(true, L"ok" + bad, L"/f");
  qvam_build_inventory(bad, 1);
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, std::string("\1\0/f\0", 5));
  EXPECT_EQ(got[1].body, zeros(512) + u32(1) + zeros(1024));
}

TEST_F(AcTest, TracesOfTheSendCommands) {
  FakeDaemon daemon;
  TraceCapture traces;
  // The end time is the largest 64-bit value; the trace must print it unsigned and not as -1.
  qvam_set_ac_config(true, false, true, 1700000000, 18446744073709551615ul);
  char extra[] = "x";
  qvam_build_inventory_(L"scan-\u00e9", -4, extra);
  qvam_set_ruleset(true, L"rs-1", L"/opt/r\u00e9.bin");
  EXPECT_TRUE(traces.contains(
      "set ac config with enabled(1), lockdown(0), autoAuthorize(1), "
      "autoAuthorizeStartTime(1700000000), autoAuthorizeEndTime(18446744073709551615)"));
  EXPECT_TRUE(traces.contains("build inventory with cmd(-4) and scanId(scan-\xc3\xa9)"));
  EXPECT_TRUE(traces.contains(
      "set ruleset with append(1), rulesetId(rs-1), rulesetFile(/opt/r\xc3\xa9.bin)"));
}

TEST_F(AcTest, RulesetBodyThatCannotBeAllocatedIsNotSent) {
  FakeDaemon daemon;
  LogCapture log;
  auto* saved = qvam::body_calloc;
  qvam::body_calloc = [](size_t, size_t) -> void* { return nullptr; };
  const int rc = qvam_set_ruleset(true, L"rs", L"/f");
  qvam::body_calloc = saved;
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains(wxLOG_Error, "calloc failed"));
  EXPECT_EQ(daemon.connections(), 0u);
}

std::string processes_reply(uint32_t count, uint32_t fails, int32_t total_len,
                            const std::string& tail) {
  // The head is three 4-byte numbers, 12 bytes. The total length is a separate argument, not
  // computed from the tail, so that a test can make it disagree with the real size.
  return u32(count) + u32(fails) + u32(static_cast<uint32_t>(total_len)) + tail;
}

TEST_F(AcTest, RunningProcessCheckSuccess) {
  FakeDaemon daemon;
  TraceCapture traces;
  Outputs o;
  // The total counts the head too: 12 + 19 = 31, where the 19 bytes of list include its NUL.
  daemon.reply_always(
      ok(0, processes_reply(40, 2, 31, std::string("/usr/bin/a,/bin/\xc3\xa9\0", 19))));
  EXPECT_EQ(qvam_ac_check_running_processes(o.processes, o.fails, o.fail_list), 0);
  EXPECT_EQ(o.processes, 40u);
  EXPECT_EQ(o.fails, 2u);
  EXPECT_EQ(o.fail_list, L"/usr/bin/a,/bin/\u00e9");
  EXPECT_TRUE(traces.contains(
      "qvam_ac_check_running_processes success with numProcesses(40), numFails(2) and "
      "failList(/usr/bin/a,/bin/\xc3\xa9)"));

  // Exactly the head: the counts are set, the list stays.
  daemon.reply_always(ok(0, processes_reply(3, 0, 12, "")));
  o.fail_list = L"kept";
  EXPECT_EQ(qvam_ac_check_running_processes(o.processes, o.fails, o.fail_list), 0);
  EXPECT_EQ(o.processes, 3u);
  EXPECT_EQ(o.fails, 0u);
  EXPECT_EQ(o.fail_list, L"kept");
}

TEST_F(AcTest, RunningProcessCheckFailuresAreLoggedAndLeaveTheOutputs) {
  // The first case has a consistent 12-byte body, so only its status can cause the refusal. The
  // two totalLen cases hold 12 + 4 = 16 bytes and claim 20 or 12, so the length must match exactly
  // in both directions. The last has 8 bytes, too few to contain totalLen, and needs its own
  // message.
  struct Case {
    const char* name;
    Reply reply;
    // Only a prefix where the record goes on with an address, which changes from run to run.
    std::string logged;  // prefix of the system-error record
  } cases[] = {
      {"non-zero status", ok(3, processes_reply(1, 1, 12, "")),
       "qvam_ac_check_running_processes get error with ret(3), data(0x"},
      {"no body", ok(0),
       "qvam_ac_check_running_processes get error with ret(0), data((nil)) and "
       "data_len(0)"},
      {"totalLen larger", ok(0, processes_reply(1, 1, 20, "abcd")),
       "qvam_ac_check_running_processes get error with data_len(16) != st->totalLen(20)"},
      {"totalLen smaller", ok(0, processes_reply(1, 1, 12, "abcd")),
       "qvam_ac_check_running_processes get error with data_len(16) != st->totalLen(12)"},
      {"shorter than the head", ok(0, u32(1) + u32(1)),
       "qvam_ac_check_running_processes get error with data_len(8) shorter than the reply head "
       "(12 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    LogCapture log;
    TraceCapture traces;
    Outputs o;
    EXPECT_EQ(qvam_ac_check_running_processes(o.processes, o.fails, o.fail_list), -1);
    EXPECT_TRUE(o.untouched());
    EXPECT_TRUE(log.contains(wxLOG_Error, c.logged));
    // The success trace may appear only after the reply has passed its checks.
    for (const auto& m : traces.messages()) EXPECT_EQ(m.find("success"), std::string::npos);
  }
}

// The status reply: flags, padding, the six counters, totalLen, then `tail`.
std::string status_reply(const std::string& tail, int32_t extra_total = 0) {
  // Six flag bytes and two of padding bring the first counter to offset 8. Six 8-byte counters end
  // at 56, and totalLen ends the head at 60.
  std::string r = std::string("\1\0\1\1\0\1", 6) + zeros(2);
  for (uint64_t v : {100, 200, 300, 400, 500, 6}) r += u64(v);
  // A negative extra_total wraps in the unsigned sum, but the cast to 32 bits brings the intended
  // value back: 60 + 5 - 1 = 64.
  return r + u32(static_cast<uint32_t>(60 + tail.size() + extra_total)) + tail;
}

TEST_F(AcTest, StatusRecordFromTheReply) {
  FakeDaemon daemon;
  // The 19-byte tail includes the NUL, so the reply is 79 bytes long and says so.
  daemon.reply_always(ok(0, status_reply(std::string("default,corp-allow\0", 19))));
  Outputs o;
  ASSERT_EQ(qvam_get_ac_status(o.status), 0);
  const QvAc_Status& s = o.status;
  EXPECT_TRUE(s.lockdown);
  // Was true in the fresh Outputs, so false here proves that the flag was written and not just
  // skipped.
  EXPECT_FALSE(s.creatingInventory);
  EXPECT_TRUE(s.inventoryExists);
  EXPECT_TRUE(s.autoAuthorize);
  EXPECT_FALSE(s.importingRuleset);
  EXPECT_TRUE(s.sixthFlag);
  EXPECT_EQ(s.autoAuthorizeStartTime, 100u);
  EXPECT_EQ(s.autoAuthorizeEndTime, 200u);
  EXPECT_EQ(s.inventoryItemsAdded, 300u);
  EXPECT_EQ(s.inventoryBytesAdded, 400u);
  EXPECT_EQ(s.inventoryItemsVisited, 500u);
  EXPECT_EQ(s.rulesetError, 6u);
  EXPECT_EQ(s.rulesetList, L"default,corp-allow");

  daemon.reply_always(ok(0, status_reply("abcd")));  // 64 bytes: the list stays
  // Marks the list anew; the counters and flags are still taken from this reply, but the four
  // bytes after the head are not read as a list.
  o.status.rulesetList = L"kept";
  ASSERT_EQ(qvam_get_ac_status(o.status), 0);
  EXPECT_EQ(o.status.rulesetList, L"kept");
}

TEST_F(AcTest, QueriesLeaveTheirOutputsWhenTheReplyIsNoGood) {
  // The body of the first case would be a valid metrics reply, so the status alone has to refuse
  // it. In the last one the status is 0 and the exchange itself fails.
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"non-zero status", ok(2, std::string("a\0b\0", 4))},
      {"no body", ok(0)},
      {"failed exchange",
       [] {
         Reply r = ok(0, "abcdef");
         r.send_bytes = 14;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    LogCapture log;
    Outputs o;
    EXPECT_EQ(qvam_get_ac_metrics(o.first, o.second), -1);
    EXPECT_EQ(qvam_get_inventory(0, 100, 1, o.inventory), -1);
    EXPECT_EQ(qvam_get_ac_status(o.status), -1);
    EXPECT_TRUE(o.untouched());
    // Unlike the running-process check, these three queries report failure by the return value
    // alone.
    EXPECT_TRUE(log.records().empty());
  }

  // Status replies that do not hold together are dropped without a log entry.
  for (const std::string& reply :
       {status_reply("list!", 1), status_reply("list!", -1), status_reply("").substr(0, 59)}) {
    // Reached with a totalLen of 66 and then 64 for a reply of 65 bytes, and with a head cut at 59
    // bytes, one short of its full length.
    FakeDaemon daemon;
    daemon.reply_always(ok(0, reply));
    LogCapture log;
    Outputs o;
    EXPECT_EQ(qvam_get_ac_status(o.status), -1);
    EXPECT_TRUE(o.untouched());
    EXPECT_TRUE(log.records().empty());
  }
}

TEST_F(AcTest, MetricsAndInventoryFromTheReply) {
  FakeDaemon daemon;
  TraceCapture traces;
  Outputs o;
  // Two NUL-terminated texts in a row: the first goes to the wide output, the second to the narrow
  // one.
  daemon.reply_always(ok(0, std::string("\x61\x00\x62\x00", 4)));
  EXPECT_EQ(qvam_get_ac_metrics(o.first, o.second), 0);
  EXPECT_EQ(o.first, L"a");
  EXPECT_EQ(o.second, "b");
  // With the second text absent, its output is cleared; the "b" of the call before must not
  // survive.
  daemon.reply_always(ok(0, std::string("only\0", 5)));
  EXPECT_EQ(qvam_get_ac_metrics(o.first, o.second), 0);
  EXPECT_EQ(o.first, L"only");
  EXPECT_EQ(o.second, "");

  daemon.reply_always(ok(0, std::string("/var/opt/inv/\xc3\xa9.json\0", 20)));
  EXPECT_EQ(qvam_get_inventory(12, 500, 3, o.inventory), 0);
  EXPECT_EQ(o.inventory, L"/var/opt/inv/\u00e9.json");
  EXPECT_TRUE(
      traces.contains("get inventory with lastItemId(12), limit(500), source(3), "
                      "inventoryFile(/var/opt/inv/\xc3\xa9.json)"));
}

TEST_F(AcTest, FailurePathsCloseWhatTheyOpened) {
  Outputs o;
  // Taken before the first call, as the baseline for both comparisons below.
  const int fds = open_fd_count();
  EXPECT_EQ(qvam_set_ac_config(true, true, true, 0, 0), -1);  // nobody listens: 2 to 3 s
  EXPECT_EQ(open_fd_count(), fds);
  {
    FakeDaemon daemon;
    // The second reply has status 0 but claims 99 bytes and holds 13; the third is a single byte.
    // The process and status queries refuse both for their length.
    for (const Reply& reply : {ok(1), ok(0, processes_reply(1, 1, 99, "x")), ok(0, "x")}) {
      daemon.reply_always(reply);
      EXPECT_EQ(qvam_ac_check_running_processes(o.processes, o.fails, o.fail_list), -1);
      EXPECT_EQ(qvam_get_ac_status(o.status), -1);
      // The inventory and metrics queries check no length field: status 0 with a non-empty body is
      // enough for them to succeed.
      EXPECT_EQ(qvam_get_inventory(0, 1, 1, o.inventory), reply.status == 0 ? 0 : -1);
      EXPECT_EQ(qvam_get_ac_metrics(o.first, o.second), reply.status == 0 ? 0 : -1);
    }
  }
  EXPECT_EQ(open_fd_count(), fds);  // the daemon's side is gone as well
}

}  // namespace
