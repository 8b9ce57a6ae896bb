// The scan, update and maintenance commands: what each one sends and what it returns.

#include <gtest/gtest.h>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "sent.h"

using namespace testing_support;

namespace {

// Checks the scan, update and maintenance commands by what reaches a fake daemon and what comes
// back to the caller. A table of calls gives the expected code, target and body of the requests;
// the remaining tests set a reply or a scan mode first and look at the results. A command is
// addressed either to one machine by uuid or to the daemon as a whole, and the header differs
// accordingly. Commands return a status, a text or a bool, and each kind has its own failure
// value. The scan mode is process-wide, so TearDown disables it again.
class ScanCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_KITE);
  }
  void TearDown() override { qvam_set_scanmode(QVAM_SCANMODE_DISABLE); }
};

const std::string kUuid = "4c4c4544-0031-4410-8051-b4c04f4d3132";

std::vector<Sent> every_command() {
  // The closures and the table keep this bare pointer after the function returns. That works only
  // because kUuid lives at namespace scope; a local string would leave them dangling.
  const char* u = kUuid.c_str();
  // Texts go out as UTF-8 without a terminator, and a NUL inside a notification is kept: "a\0b" is
  // 3 bytes. The second argument of the manual scan is not sent. The self-protection switch
  // travels as a 4-byte number, not as a single byte.
  return {
      {"qvam_scan_enqueue_scheduled", [=] { qvam_scan_enqueue_scheduled(u); }, 3, u, ""},
      {"qvam_scan_enqueue_manual", [=] { qvam_scan_enqueue_manual(u, "ignored"); }, 4, u, ""},
      {"qvam_scan_cancel", [=] { qvam_scan_cancel(u); }, 6, u, ""},
      {"qvam_scan_get_status", [=] { qvam_scan_get_status(u); }, 7, u, ""},
      {"qvam_update_engine", [] { qvam_update_engine(); }, 8, nullptr, ""},
      {"qvam_update_pattern", [] { qvam_update_pattern(); }, 9, nullptr, ""},
      {"qvam_get_qvva_status", [] { qvam_get_qvva_status(); }, 10, nullptr, ""},
      {"qvam_delete_vm", [=] { qvam_delete_vm(u); }, 11, u, ""},
      {"qvam_stop_vm", [=] { qvam_stop_vm(u); }, 12, u, ""},
      {"qvam_vmotion_save", [=] { qvam_vmotion_save(u); }, 13, u, ""},
      {"qvam_vmotion_restore", [=] { qvam_vmotion_restore(u); }, 14, u, ""},
      {"qvam_imscan_enqueue_baseline", [=] { qvam_imscan_enqueue_baseline(u); }, 15, u, ""},
      {"qvam_imscan_enqueue_incremental", [=] { qvam_imscan_enqueue_incremental(u); }, 16, u, ""},
      {"qvam_notify", [=] { qvam_notify(u, std::string("a\0b", 3)); }, 19, u,
       std::string("a\0b", 3)},
      {"qvam_notify empty", [=] { qvam_notify(u, ""); }, 19, u, ""},
      {"qvam_rts_schedule_check", [] { qvam_rts_schedule_check(); }, 23, nullptr, ""},
      {"qvam_stop_process", [] { qvam_stop_process(); }, 33, nullptr, ""},
      {"qvam_get_rts_topn_scanned_files",
       [] { qvam_get_rts_topn_scanned_files(wxString::FromUTF8("top 10")); }, 36, nullptr,
       "top 10"},
      {"qvam_get_rts_topn_busy_process",
       [] { qvam_get_rts_topn_busy_process(wxString::FromUTF8("p")); }, 37, nullptr, "p"},
      {"qvam_get_rts_topn_dir_path",
       [] { qvam_get_rts_topn_dir_path(wxString::FromUTF8("/srv/d\xc3\xa9j\xc3\xa0")); }, 38,
       nullptr, "/srv/d\xc3\xa9j\xc3\xa0"},
      {"qvam_ipc_hang_test", [] { qvam_ipc_hang_test(); }, 39, nullptr, ""},
      {"qvam_enable_self_protection true", [] { qvam_enable_self_protection(true); }, 41, nullptr,
       std::string("\x01\x00\x00\x00", 4)},
      {"qvam_enable_self_protection false", [] { qvam_enable_self_protection(false); }, 41, nullptr,
       std::string(4, '\0')},
  };
}

TEST_F(ScanCommandsTest, EachCommandSendsItsCodeTargetAndBody) {
  for (const Sent& c : every_command()) expect_sent(c);
}

TEST_F(ScanCommandsTest, ResultsFollowTheDaemonsStatus) {
  FakeDaemon daemon;
  // One reply, three outcomes: status commands pass the 5 on, text queries give an empty string
  // and the bool query gives false.
  daemon.reply_always(ok(5, "body"));
  EXPECT_EQ(qvam_scan_enqueue_scheduled("vm"), 5);
  EXPECT_EQ(qvam_update_engine(), 5);
  EXPECT_EQ(qvam_scan_get_status("vm"), "");  // a non-zero status drops the body
  EXPECT_EQ(qvam_get_qvva_status(), "");
  EXPECT_FALSE(qvam_get_rts_topn_dir_path("x"));

  // Seven bytes with a NUL in the middle; the text must be built from the reply's length, as a C
  // string would stop after "st".
  daemon.reply_always(ok(0, std::string("st\0atus", 7)));
  EXPECT_EQ(qvam_scan_get_status("vm"), std::string("st\0atus", 7));
  EXPECT_EQ(qvam_get_qvva_status(), std::string("st\0atus", 7));
  EXPECT_TRUE(qvam_get_rts_topn_busy_process("x"));

  daemon.reply_always(ok(0));
  // The same result as for a non-zero status, so a caller cannot tell an empty answer from a
  // refused one.
  EXPECT_EQ(qvam_get_qvva_status(), "");
}

TEST_F(ScanCommandsTest, GuardedCommandsSendNothingWhileDisabled) {
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  FakeDaemon daemon;
  TraceCapture traces;
  // These guarded commands return 0 when skipped, where the application-control commands return
  // -1; only the trace tells that nothing was sent.
  EXPECT_EQ(qvam_scan_cancel("vm"), 0);
  EXPECT_EQ(qvam_update_engine(), 0);
  EXPECT_EQ(qvam_update_pattern(), 0);
  EXPECT_EQ(qvam_ipc_hang_test(), 0);
  EXPECT_EQ(qvam_scan_get_status("vm"), "");
  // Must come before the unguarded calls below, which connect.
  EXPECT_EQ(daemon.connections(), 0u);
  for (const char* name : {"qvam_scan_cancel", "qvam_update_engine", "qvam_update_pattern",
                           "qvam_ipc_hang_test", "qvam_scan_get_status"}) {
    EXPECT_TRUE(traces.contains(std::string("KELT RPC is not ready, skip to send ") + name + "."));
  }
  // The unguarded ones still go out.
  EXPECT_EQ(qvam_scan_enqueue_scheduled("vm"), 0);
  EXPECT_EQ(qvam_enable_self_protection(true), 0);
  // Two requests, one for each unguarded call above.
  EXPECT_TRUE(daemon.wait_for_requests(2));
}

TEST_F(ScanCommandsTest, PlatformNoOpsSendNothing) {
  // Present only so that a connection, if one were made, would be counted.
  FakeDaemon daemon;
  TraceCapture traces;
  // The flag and the chain get values that a write would be likely to change, since success is
  // reported without filling them.
  bool flag = true;
  std::wstring chain = L"kept";
  EXPECT_EQ(qvam_scan_enqueue_quick("vm"), 0);
  EXPECT_EQ(qvam_update_feature("a", "b", flag), 0);
  EXPECT_EQ(qvam_interested_mqtt_topic("topic"), 0);
  EXPECT_EQ(qvam_hbx_process_scan_flow(1, 2, 3, "x", 4, "y", 5), 0);
  EXPECT_EQ(qvam_hbx_get_process_chain(1, chain), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(chain, L"kept");
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_TRUE(traces.contains("not implemented for Linux HBX suspicious trigger"));
  EXPECT_TRUE(traces.contains("not implemented for Linux HBX get process chain"));
}

TEST_F(ScanCommandsTest, TracesBeforeSendingWhateverTheDaemon) {
  TraceCapture traces;
  {
    // The daemon ends with this block while the capture lives on, so the traces are read after the
    // exchanges are over.
    FakeDaemon daemon;
    qvam_rts_schedule_check();
    qvam_enable_self_protection(true);
    qvam_enable_self_protection(false);
  }
  EXPECT_TRUE(traces.contains("qvam_rts_schedule_check"));
  EXPECT_TRUE(traces.contains("qvam_enable_self_protection Enable = 1"));
  EXPECT_TRUE(traces.contains("qvam_enable_self_protection Enable = 0"));
}

TEST_F(ScanCommandsTest, FailedExchangesGiveTheFailureValues) {
  // Counted before the daemon exists, because its own descriptors would spoil the comparison.
  const int fds = open_fd_count();
  EXPECT_EQ(qvam_scan_enqueue_scheduled("vm"), -1);  // nobody listens: 2 to 3 s
  EXPECT_EQ(open_fd_count(), fds);
  // Started only now: the call above needs an address where nobody answers.
  FakeDaemon daemon;
  Reply cut = ok(0, "abcdef");
  // The status in this reply is 0, so the failure values below come from the broken exchange and
  // not from a refusal.
  cut.send_bytes = 14;
  daemon.reply_always(cut);
  EXPECT_EQ(qvam_get_qvva_status(), "");
  EXPECT_FALSE(qvam_get_rts_topn_scanned_files("x"));
  EXPECT_EQ(qvam_stop_process(), -1);
}

}  // namespace
