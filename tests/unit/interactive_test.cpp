// The synchronous scans, the JSON error report and the quarantine commands: what each sends, what
// it makes of the daemon's answer, and the scans' way past the command lock.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "sent.h"

using namespace testing_support;

namespace {

// Runs the client functions for scans and quarantine against a FakeDaemon that records requests
// and sends back a scripted status and body. The tests then compare return codes, response texts,
// traces and open descriptors. The fixture puts the scan mode to KITE before a test and back to
// DISABLE after it, because the mode outlives the fixture object. The ErrorReport tests need
// neither fixture nor daemon, since they call the report builder directly. The last test runs
// commands from three threads to show which of them wait for one another.
class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_KITE);
  }
  void TearDown() override { qvam_set_scanmode(QVAM_SCANMODE_DISABLE); }
};

// Decodes as UTF-8 explicitly, because the implicit wxString constructor from char* goes by the
// current locale. Input that is not valid UTF-8 gives an empty text.
wxString utf8(const char* text) { return wxString::FromUTF8(text); }
// Copies by length and not up to the first NUL, so that a zero byte inside a response survives the
// comparison.
std::string utf8_of(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

const char kUuid[] = "4c4c4544-0031-4410-8051-b4c04f4d3132";

// Whether the thread `tid` of this process sleeps in a futex wait on `word`, as a thread waiting
// for a locked pthread mutex does (the futex word is the mutex's first member). `*state` gets
// its /proc line: the system call's number and arguments.
bool waits_on(pid_t tid, const void* word, std::string* state) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::getline(in, *state);
  std::istringstream fields(*state);
  long number = -1;
  std::string first;
  if (!(fields >> number >> first)) return false;
  return number == SYS_futex &&
         std::strtoull(first.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(word);
}

TEST_F(InteractiveTest, EachCommandSendsItsCodeTargetAndBody) {
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);  // none of them is guarded
  const Sent cases[] = {
      {"recommendation scan",
       [] {
         wxString req = utf8("{\"files\":[\"/srv/d\xc3\xa9j\xc3\xa0\"]}"), resp;
         qvam_recommendation_scan(kUuid, req, resp);
       },
       18, kUuid, "{\"files\":[\"/srv/d\xc3\xa9j\xc3\xa0\"]}"},
      {"recommendation scan, global",
       [] {
         wxString req = "r", resp;
         qvam_recommendation_scan(nullptr, req, resp);
       },
       18, nullptr, "r"},
      {"synchronous manual scan",
       [] {
         wxString req = utf8("{\"batchID\":\"b\xe2\x82\xac\"}"), resp;
         qvam_scan_sync_manual(kUuid, req, resp);
       },
       5, kUuid, "{\"batchID\":\"b\xe2\x82\xac\"}"},
      {"synchronous manual scan, empty request",
       [] {
         wxString req, resp;
         qvam_scan_sync_manual(kUuid, req, resp);
       },
       5, kUuid, ""},
      {"delete, null uuid is never global",
       [] { qvam_delete_quarantinedFile(nullptr, utf8("/q/\xc3\xa9t\xc3\xa9.bin")); }, 49,
       "0000-0000-0000", "/q/\xc3\xa9t\xc3\xa9.bin"},
      {"delete", [] { qvam_delete_quarantinedFile(kUuid, "/q/a"); }, 49, kUuid, "/q/a"},
      {"restore, null uuid", [] { qvam_restore_quarantinedFile(nullptr, "/q/a", "x"); }, 17,
       "0000-0000-0000", "/q/a"},
      {"restore ignores its third argument",
       [] { qvam_restore_quarantinedFile(kUuid, "/q/a", utf8("anything \xc3\xa9lse")); }, 17, kUuid,
       "/q/a"},
      {"a text without UTF-8 form goes out empty",
       [] { qvam_delete_quarantinedFile(kUuid, wxString(std::wstring(1, wchar_t(0xd800)))); }, 49,
       kUuid, ""},
  };
  for (const Sent& c : cases) expect_sent(c);
}

// A reply whose header promises more than it sends: the exchange fails.
Reply cut_short() {
  Reply r = ok(0, "abcdef");
  // Transmission stops after 14 bytes. Callers report this failure differently: -1 from the
  // recommendation scan, error code 247 in the synchronous scan's report, 500 from the quarantine
  // commands.
  r.send_bytes = 14;
  return r;
}

// The daemon's status comes back unchanged as the return code, and the body is handed out whatever
// the status is. The response starts as "previous" to tell an untouched text from one that was
// emptied: a reply without a body leaves it, an undecodable body clears it.
TEST_F(InteractiveTest, RecommendationScanHandsOutAnyBody) {
  struct Case {
    const char* name;
    Reply reply;
    int rc;
    std::string response;
  } cases[] = {
      {"answer", ok(0, "{\"recommend\":\"full\"}"), 0, "{\"recommend\":\"full\"}"},
      {"a body with a non-zero status is handed out", ok(3, "partial"), 3, "partial"},
      {"no body keeps the response", ok(0), 0, "previous"},
      {"no body, non-zero status", ok(9), 9, "previous"},
      {"UTF-8 answer", ok(0, "r\xc3\xa9sultat"), 0, "r\xc3\xa9sultat"},
      {"an answer that is not UTF-8 gives an empty text", ok(0, "bad \xe9"), 0, ""},
      {"all reply bytes are taken", ok(0, std::string("a\0b", 3)), 0, std::string("a\0b", 3)},
      {"failed exchange", cut_short(), -1, "previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    wxString request = "req", response = "previous";
    EXPECT_EQ(qvam_recommendation_scan("vm", request, response), c.rc);
    EXPECT_EQ(utf8_of(response), c.response);
    EXPECT_EQ(request, "req");
  }
}

// The return code is 0 in all these cases, so a caller has to read the outcome from the response.
// A non-zero status and a failed exchange both give 247, and the daemon's own status 2 and body
// are dropped; success without a body gives 255.
TEST_F(InteractiveTest, SyncManualAnswersWithTheTextOrAReport) {
  const wxString request = "{\"batchID\":\"b-1\",\"paths\":[\"/x\"]}";
  struct Case {
    const char* name;
    Reply reply;
    std::string response;
  } cases[] = {
      {"answer", ok(0, "{\"errorCode\":0}"), "{\"errorCode\":0}"},
      {"non-zero status", ok(2, "ignored"),
       R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"batchID":"b-1","infectedFiles":[]})"},
      {"status 0 without a body", ok(0),
       R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"batchID":"b-1","infectedFiles":[]})"},
      {"failed exchange", cut_short(),
       R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"batchID":"b-1","infectedFiles":[]})"},
      {"an answer that is not UTF-8 gives an empty text", ok(0, "\xff"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    wxString req = request, response = "previous";
    EXPECT_EQ(qvam_scan_sync_manual("vm", req, response), 0);
    EXPECT_EQ(utf8_of(response), c.response);
    EXPECT_EQ(req, request);
  }

  // A failed scan with an empty request leaves the response as it was.
  FakeDaemon daemon;
  // Status 1 would call for a report, but with an empty request none is written, in line with
  // scan_sync_error_report refusing such a request. The scan still returns 0.
  daemon.reply_always(ok(1));
  wxString empty, response = "previous";
  EXPECT_EQ(qvam_scan_sync_manual("vm", empty, response), 0);
  EXPECT_EQ(response, "previous");
}

// No FakeDaemon is created here, so connecting fails. The descriptor count taken first would show
// a socket left open by one of the attempts.
TEST_F(InteractiveTest, SyncManualWithTheDaemonDownSendsNothingAndReports) {
  const int fds = open_fd_count();
  wxString request = "{\"traceID\":\"t-9\",\"batchID\":\"b-7\"}", response;
  EXPECT_EQ(qvam_scan_sync_manual("vm", request, response), 0);  // 2 to 3 s of connect attempts
  EXPECT_EQ(
      utf8_of(response),
      R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"batchID":"b-7","traceID":"t-9","infectedFiles":[]})");
  EXPECT_EQ(open_fd_count(), fds);
}

// The expected text is head + middle + tail, and the middle carries the commas on both sides.
// Without identifiers it is a single ",", with a batch alone it is ,"batchID":"b-1", and so on.
// batchID precedes traceID even where the request has them the other way round.
TEST(ErrorReport, MembersInOrderAndIdentifiersTakenOnlyFromAnObject) {
  const std::string head = R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0)";
  const std::string tail = R"("infectedFiles":[]})";
  struct Case {
    const char* name;
    const char* request;
    std::string middle;
  } cases[] = {
      {"both", R"({"traceID":"t","x":1,"batchID":"b"})", R"(,"batchID":"b","traceID":"t",)"},
      {"batch only", R"({"batchID":"b-1"})", R"(,"batchID":"b-1",)"},
      {"trace only", R"({"traceID":"t-1"})", R"(,"traceID":"t-1",)"},
      {"keys are case-sensitive", R"({"batchId":"b","TRACEID":"t"})", ","},
      {"not JSON", "scan /tmp please", ","},
      {"a JSON array", R"([{"batchID":"b"},"traceID"])", ","},
      {"nested members are not looked at", R"({"inner":{"batchID":"b"}})", ","},
      {"a member that is no string is left out", R"({"batchID":42,"traceID":null})", ","},
      {"text escapes and non-ASCII", R"({"batchID":"a\"b\u00e9"})",
       ",\"batchID\":\"a\\\"b\xc3\xa9\","},
      {"whitespace is not kept", "{ \"batchID\" : \"b\" }", R"(,"batchID":"b",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wxString request = utf8(c.request), response = "previous";
    EXPECT_EQ(scan_sync_error_report(247, request, response), 0);
    EXPECT_EQ(utf8_of(response), head + c.middle + tail);
    EXPECT_EQ(utf8_of(request), c.request);
  }
}

TEST(ErrorReport, EmptyRequestLeavesTheResponse) {
  wxString response = "previous";
  EXPECT_EQ(scan_sync_error_report(255, wxString(), response), -1);
  EXPECT_EQ(response, "previous");
  // "x" is no JSON but it is not empty, so a report is written, just without identifiers. A
  // negative code is printed with its sign.
  EXPECT_EQ(scan_sync_error_report(-3, "x", response), 0);
  EXPECT_EQ(utf8_of(response),
            R"({"errorCode":-3,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
}

// Status 0 and 404 pass through, and the other outcomes become 500. The failure trace keeps the
// original value, so -7 reads "rc=-7 -> 500"; a 404 is an expected answer and leaves no failure
// trace.
TEST_F(InteractiveTest, QuarantineResultsAreZero404Or500) {
  struct Case {
    const char* name;
    Reply reply;
    int rc;
    const char* failure;  // the rc shown in the failure trace; null: none
  } cases[] = {
      {"done", ok(0), 0, nullptr},      {"not found", ok(404, "body is not read"), 404, nullptr},
      {"status 1", ok(1), 500, "1"},    {"status 500", ok(500), 500, "500"},
      {"status -7", ok(-7), 500, "-7"}, {"failed exchange", cut_short(), 500, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    TraceCapture traces;
    EXPECT_EQ(qvam_delete_quarantinedFile(nullptr, "/q/f1"), c.rc);
    EXPECT_EQ(qvam_restore_quarantinedFile("vm-2", "/q/f2", "ignored"), c.rc);
    EXPECT_TRUE(traces.contains("delete file [0000-0000-0000] [/q/f1]"));
    EXPECT_TRUE(traces.contains("restore file [vm-2] [/q/f2]"));
    const std::string rc = c.failure ? c.failure : "";
    EXPECT_EQ(traces.contains("Failed to delete quarantined file [0000-0000-0000] [/q/f1], rc=" +
                              rc + " -> 500"),
              c.failure != nullptr);
    EXPECT_EQ(
        traces.contains("Failed to restore quarantined file [vm-2] [/q/f2], rc=" + rc + " -> 500"),
        c.failure != nullptr);
  }
}

TEST_F(InteractiveTest, FailedExchangesCloseWhatTheyOpened) {
  // Counted before the daemon exists and compared after the inner block has destroyed it, so the
  // descriptors of both sides must be gone.
  const int fds = open_fd_count();
  {
    FakeDaemon daemon;
    daemon.reply_always(cut_short());
    wxString request = "{\"batchID\":\"b\"}", response;
    EXPECT_EQ(qvam_recommendation_scan("vm", request, response), -1);
    EXPECT_EQ(qvam_scan_sync_manual("vm", request, response), 0);
    EXPECT_EQ(qvam_delete_quarantinedFile("vm", "/q"), 500);
    EXPECT_EQ(qvam_restore_quarantinedFile("vm", "/q", ""), 500);
  }
  EXPECT_EQ(open_fd_count(), fds);  // the daemon's side is gone as well
}

// Codes 5, 18 and 30 go past the command lock: while a locked command waits for a stalled daemon,
// each of them is answered, and a second locked command waits its turn.
TEST_F(InteractiveTest, UnlockedCodesPassALockedCommandHeldByAStalledDaemon) {
  FakeDaemon daemon;
  std::atomic<bool> release{false};
  daemon.on_request([&](const Received& r) {
    if (r.hdr.code == QvAmRqHdr::quarantine_delete) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r.hdr.code == QvAmRqHdr::ac_check_running_process) {
      return ok(0, std::string("\3\0\0\0\0\0\0\0\14\0\0\0", 12));
    }
    return ok(0, "answer");
  });

  std::atomic<int> stalled_rc{0};
  std::thread stalled([&] { stalled_rc = qvam_delete_quarantinedFile("vm", "/q/held"); });
  ASSERT_TRUE(daemon.wait_for_requests(1));  // it holds cmdMutex now

  std::atomic<bool> second_done{false};
  std::atomic<pid_t> second_tid{0};
  std::thread second([&] {
    second_tid = static_cast<pid_t>(syscall(SYS_gettid));
    qvam_restore_quarantinedFile("vm", "/q/next", "");
    second_done = true;
  });

  wxString request = "r", response;
  EXPECT_EQ(qvam_recommendation_scan("vm", request, response), 0);
  EXPECT_EQ(response, "answer");
  response.clear();
  EXPECT_EQ(qvam_scan_sync_manual("vm", request, response), 0);
  EXPECT_EQ(response, "answer");
  unsigned int processes = 0, fails = 9;
  std::wstring list = L"kept";
  EXPECT_EQ(qvam_ac_check_running_processes(processes, fails, list), 0);
  EXPECT_EQ(processes, 3u);
  EXPECT_EQ(fails, 0u);

  // The second locked command waits for cmdMutex (seen in its system call, within 5 s), and
  // has sent nothing.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool waiting = false;
  while (!(waiting = second_tid != 0 && waits_on(second_tid, &cmdMutex, &state)) && !second_done &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting) << "the restore is not waiting for cmdMutex at " << &cmdMutex
                       << " after 5 s; thread " << second_tid << " is in: " << state
                       << (second_done ? " (it is done)" : "");
  EXPECT_FALSE(second_done.load());
  EXPECT_EQ(daemon.requests().size(), 4u);  // the restore has not been sent yet

  release = true;
  stalled.join();
  second.join();
  EXPECT_EQ(stalled_rc.load(), 0);
  EXPECT_EQ(daemon.requests().size(), 5u);
}

}  // namespace
