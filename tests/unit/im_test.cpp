// The integrity-monitoring commands: what each one sends, how replies are taken, the guard, the
// traces (never the database key) and the failure paths.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "qvam/request_body.h"
#include "sent.h"

using namespace testing_support;

namespace {

// Calls the public commands against a fake daemon, compares the request it captured with bytes
// written out by hand, and feeds back prepared replies to check results, output arguments, traces
// and logs. The fixture lifts the scan mode guard and selects a UTF-8 locale, because the text
// lists are converted through the locale on their way out. Scan mode, locale and the allocation
// hook are process-wide, so TearDown resets them for the next test. Outputs are preset to known
// values wherever a failure must leave them alone.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

// The head of a real-time configuration body: total, enable, then offset and count of each list.
std::string rtim_head(uint64_t total, bool enable, uint64_t o1, uint64_t n1, uint64_t o2,
                      uint64_t n2, uint64_t o3, uint64_t n3) {
  // These eight fields fill 64 bytes, which is why the first list's offset is 64 in every expected
  // body.
  return u64(total) + std::string(1, enable ? 1 : 0) + zeros(7) + u64(o1) + u64(n1) + u64(o2) +
         u64(n2) + u64(o3) + u64(n3);
}

// A status reply with totalLen equal to its length.
std::string im_status_reply(uint64_t at32, uint64_t at40, const std::string& list) {
  // The head is 56 bytes with totalLen at offset 52; a 10-byte list therefore gives a totalLen of
  // 66.
  std::string r = std::string("\0\1\1\1", 4) + zeros(4) + u64(11) + u64(22) + u64(33) + u64(at32) +
                  u64(at40) + "\1" + zeros(3) + u32(static_cast<uint32_t>(56 + list.size()));
  return r + list;
}

class ImCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    // With QVAM_SCANMODE_DISABLE the commands return -1 without connecting, so the tests need
    // another mode before the first call.
    qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
    // The round trip of the real-time texts goes through the locale's encoding.
    previous_locale_ = std::setlocale(LC_ALL, nullptr);
    // setlocale returns a pointer to storage that this call may overwrite, so the old name was
    // copied into a std::string first.
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  void TearDown() override {
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    std::setlocale(LC_ALL, previous_locale_.c_str());
    // Done here and not in the test that swaps the function, so that an assertion ending that test
    // early cannot leave later ones without memory.
    qvam::body_calloc = std::calloc;
  }
  std::string previous_locale_;
};

std::vector<Sent> every_request() {
  static std::vector<std::string> none;
  std::wstring file;
  return {
      {"build baseline", [] { return qvam_im_build_baseline(); }, 42, ""},
      {"scan for changes", [] { return qvam_im_scan_for_changes(); }, 43, ""},
      {"get status",
       [] {
         QvIm_Status s;
         return qvam_im_get_status(s);
       },
       45, ""},
      {"migrate, one-byte path and empty key", [] { return qvam_im_migrate_baseline("a", ""); }, 46,
       std::string("\x61\0\0\0", 4)},
      {"migrate", [] { return qvam_im_migrate_baseline("/var/db/im.db", "k3y"); }, 46,
       std::string("/var/db/im.db\0k3y\0\0", 19)},
      {"set ruleset, update", [] { return qvam_im_set_ruleset(true, "rs-1", "/r/1.bin"); }, 44,
       std::string("\1rs-1\0/r/1.bin\0", 15)},
      {"set ruleset, replace with empty texts", [] { return qvam_im_set_ruleset(false, "", ""); },
       44, zeros(3)},
      {"get baseline",
       [] {
         std::wstring f;
         // The three 8-byte values and the 4-byte one are followed by 4 bytes of padding, 32 in
         // all.
         return qvam_im_get_baseline(1, 1767225600, 500, 3, f);
       },
       47, u64(1) + u64(1767225600) + u64(500) + u32(3) + zeros(4)},
      {"get baseline, widest values",
       [] {
         // Neighbouring values differ by one, so swapped arguments or a field cut to 32 bits would
         // change the body.
         std::wstring f;
         return qvam_im_get_baseline(~0ul, ~0ul - 1, ~0ul - 2, ~0u, f);
       },
       47, u64(~0ull) + u64(~0ull - 1) + u64(~0ull - 2) + u32(~0u) + zeros(4)},
      {"rtim, three empty lists",
       [] {
         std::vector<std::string> a, b, c;
         return qvam_set_rtim_config(true, a, b, c);
       },
       34, rtim_head(72, true, 64, 0, 0, 0, 0, 0) + zeros(8)},
      {"rtim, first and third",
       [] {
         std::vector<std::string> a{"ab"}, b, c{"c"};
         return qvam_set_rtim_config(false, a, b, c);
       },
       34, rtim_head(77, false, 64, 1, 0, 0, 67, 1) + std::string("ab\0c\0", 5) + zeros(8)},
      {"rtim, all three, locale text reaches the daemon as UTF-8",
       [] {
         // The texts with their NULs take 14, 12 and 6 bytes, because the o with two dots is two
         // bytes in UTF-8. The lists therefore start at 64, 78 and 90, and the total is 64 + 32 +
         // 8 = 104. The empty string in the third list is kept and sent as a lone NUL.
         std::vector<std::string> a{"/etc", "/usr/bin"}, b{"/home/j\xc3\xb6rg"}, c{"sshd", ""};
         return qvam_set_rtim_config(true, a, b, c);
       },
       34,
       rtim_head(104, true, 64, 2, 78, 1, 90, 2) +
           std::string("/etc\0/usr/bin\0/home/j\xc3\xb6rg\0sshd\0\0", 32) + zeros(8)},
      {"realtime status, empty pieces dropped",
       [] { return qvam_im_realtime_status(true, ";;x;;y;", 7, "p", 1, "q;r", 3); }, 34,
       rtim_head(82, true, 64, 2, 68, 1, 70, 2) + std::string("x\0y\0p\0q\0r\0", 10) + zeros(8)},
      {"realtime status, null texts are empty lists",
       [] { return qvam_im_realtime_status(false, "a", 1, nullptr, 5, nullptr, 9); }, 34,
       rtim_head(74, false, 64, 1, 0, 0, 0, 0) + std::string("a\0", 2) + zeros(8)},
      {"realtime status, length 0 and a text of ';' only",
       [] { return qvam_im_realtime_status(true, "zz", 0, ";;;", 3, "x", 0); }, 34,
       rtim_head(72, true, 64, 0, 0, 0, 0, 0) + zeros(8)},
      {"realtime status, UTF-8 passes through, the length bounds the text",
       [] { return qvam_im_realtime_status(true, "/d\xc3\xa9j\xc3\xa0;/x", 8, "", 0, "", 0); }, 34,
       rtim_head(80, true, 64, 1, 0, 0, 0, 0) + std::string("/d\xc3\xa9j\xc3\xa0\0", 8) + zeros(8)},
      {"realtime status, invalid UTF-8 is an empty text",
       [] { return qvam_im_realtime_status(true, "a;\xff", 3, "b", 1, "", 0); }, 34,
       rtim_head(74, true, 64, 0, 64, 1, 0, 0) + std::string("b\0", 2) + zeros(8)},
      {"realtime status, an overlong ';' is invalid UTF-8, not a cut",
       [] {
         // The bytes e0 80 bb spell ';' in three bytes where one is enough, which UTF-8 forbids.
         // The whole first text is discarded and not split there, so "b" starts at 64. The literal
         // is in two parts because a 'b' directly after \xbb would be read as another hex digit.
         return qvam_im_realtime_status(true,
                                        "a\xe0\x80\xbb"
                                        "b",
                                        5, "b", 1, "", 0);
       },
       34, rtim_head(74, true, 64, 0, 64, 1, 0, 0) + std::string("b\0", 2) + zeros(8)},
  };
}

TEST_F(ImCommandsTest, EachRequestIsGlobalWithItsCodeAndBody) {
  for (const Sent& c : every_request()) expect_sent(c);
}

TEST_F(ImCommandsTest, TextsWithoutAFormInTheLocaleBecomeEmptyElements) {
  // TearDown puts the earlier locale back.
  std::setlocale(LC_ALL, "C");  // no form for non-ASCII text
  FakeDaemon daemon;
  std::vector<std::string> a{"/j\xc3\xb6rg", "/etc"}, b, c;
  qvam_set_rtim_config(true, a, b, c);
  qvam_im_realtime_status(true, "x;/j\xc3\xb6rg", 9, "", 0, "", 0);
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 2u);
  // The text that cannot be converted stays in the list as an empty element, so the count is 2 and
  // the total 64 + 6 + 8 = 78.
  EXPECT_EQ(got[0].body,
            rtim_head(78, true, 64, 2, 0, 0, 0, 0) + std::string("\0/etc\0", 6) + zeros(8));
  // Splitting comes before the conversion: the second piece was not empty when empty pieces were
  // dropped, so it remains here as a lone NUL.
  EXPECT_EQ(got[1].body,
            rtim_head(75, true, 64, 2, 0, 0, 0, 0) + std::string("x\0\0", 3) + zeros(8));
}

TEST_F(ImCommandsTest, SendingCommandsReturnTheDaemonsStatus) {
  FakeDaemon daemon;
  // A non-zero status reaches the caller unchanged from these six commands. The two that read a
  // reply body, status and baseline, turn it into -1.
  daemon.reply_always(ok(7, "ignored"));
  std::vector<std::string> a{"x"}, b, c;
  EXPECT_EQ(qvam_im_build_baseline(), 7);
  EXPECT_EQ(qvam_im_scan_for_changes(), 7);
  EXPECT_EQ(qvam_im_migrate_baseline("/db", "key"), 7);
  EXPECT_EQ(qvam_im_set_ruleset(true, "id", "file"), 7);
  EXPECT_EQ(qvam_set_rtim_config(true, a, b, c), 7);
  EXPECT_EQ(qvam_im_realtime_status(true, "x", 1, "y", 1, "z", 1), 7);
}

TEST_F(ImCommandsTest, StatusReplyFillsTheRecordByFieldName) {
  FakeDaemon daemon;
  daemon.reply_always(ok(0, im_status_reply(5, 9, std::string("rs-1;rs-2\0", 10))));
  TraceCapture traces;
  QvIm_Status s;
  ASSERT_EQ(qvam_im_get_status(s), 0);
  EXPECT_FALSE(s.buildingBaseline);
  EXPECT_TRUE(s.scanningForChanges);
  EXPECT_TRUE(s.baselineExists);
  EXPECT_TRUE(s.importingRuleset);
  EXPECT_EQ(s.baselineItemsAdded, 11u);
  EXPECT_EQ(s.baselineBytesAdded, 22u);
  EXPECT_EQ(s.baselineItemsVisited, 33u);
  EXPECT_EQ(s.rulesetError, 5u);
  EXPECT_EQ(s.baselineScanTime, 9u);
  EXPECT_TRUE(s.migrationComplete);
  // The list is handed over as one text; the ';' in it is not split, and the closing NUL is not
  // part of it.
  EXPECT_EQ(s.rulesetList, "rs-1;rs-2");
  // data_len is the received body and totalLen the field inside it; the two must agree, here 56 +
  // 10.
  EXPECT_TRUE(
      traces.contains("qvam_im_get_status data_len 66 totalLen is 66 sizeof(im_status) 56"));
  EXPECT_TRUE(traces.contains("qvam_im_get_status rulesetlist_size 10"));
}

TEST_F(ImCommandsTest, StatusReplyOfTheHeadAloneClearsTheList) {
  FakeDaemon daemon;
  daemon.reply_always(ok(0, im_status_reply(0, 0, "")));
  QvIm_Status s;
  // A record used for an earlier call may still hold a list, and a reply without one has to clear
  // it.
  s.rulesetList = "old list";
  ASSERT_EQ(qvam_im_get_status(s), 0);
  EXPECT_EQ(s.rulesetList, "");
}

TEST_F(ImCommandsTest, StatusRepliesThatFailLeaveTheRecordUntouched) {
  const std::string good = im_status_reply(5, 9, "list");
  std::string wrong_total = good;
  // Offset 52 is the low byte of totalLen on a little-endian host. The reply is 60 bytes long, so
  // it now claims one byte too many.
  wrong_total[52] = 61;
  struct Case {
    const char* name;
    Reply reply;
    bool first_trace;  // the head was whole, so its values were traced
  } cases[] = {
      {"non-zero status with a body", ok(3, good), false},
      {"no body", ok(0), false},
      {"shorter than the head", ok(0, good.substr(0, 55)), false},
      {"totalLen differs", ok(0, wrong_total), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    TraceCapture traces;
    QvIm_Status s;
    s.baselineItemsAdded = 123;
    s.rulesetList = "kept";
    EXPECT_EQ(qvam_im_get_status(s), -1);
    EXPECT_EQ(s.baselineItemsAdded, 123u);
    EXPECT_EQ(s.rulesetList, "kept");
    bool traced = false;
    for (const std::string& m : traces.messages()) {
      // The list size is traced only after totalLen was accepted, so it must be absent from all of
      // these failures, even the one whose head was traced.
      EXPECT_EQ(m.find("rulesetlist_size"), std::string::npos);
      // rfind with position 0 tests for a prefix: it can match at the very start of the message or
      // not at all.
      traced |= m.rfind("qvam_im_get_status data_len", 0) == 0;
    }
    EXPECT_EQ(traced, c.first_trace);
  }
}

TEST_F(ImCommandsTest, BaselineReplyIsAWideText) {
  struct Case {
    const char* name;
    Reply reply;
    int result;
    std::wstring file;
  } cases[] = {
      {"UTF-8 text with its NUL", ok(0, std::string("/var/im/b\xc3\xa4se.db\0", 16)), 0,
       L"/var/im/b\u00e4se.db"},
      {"text without its NUL", ok(0, "/b.db"), 0, L"/b.db"},
      {"invalid UTF-8", ok(0, std::string("/b\xff.db\0", 7)), 0, L""},
      {"non-zero status", ok(2, "/b.db"), -1, L"kept"},
      {"no body", ok(0), -1, L"kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    // Tells the two kinds of empty result apart: invalid UTF-8 is a success that replaces this
    // text with an empty one, while a failed exchange leaves it in place.
    std::wstring file = L"kept";
    EXPECT_EQ(qvam_im_get_baseline(1, 2, 3, 4, file), c.result);
    EXPECT_EQ(file, c.file);
  }
}

TEST_F(ImCommandsTest, TraceLinesOfEachCommand) {
  FakeDaemon daemon;
  TraceCapture traces;
  std::vector<std::string> a, b, c;
  std::wstring file;
  qvam_im_build_baseline();
  qvam_im_scan_for_changes();
  qvam_im_set_ruleset(true, "rs-9", "/r/9.bin");
  qvam_set_rtim_config(true, a, b, c);
  // The baseline trace line includes the file name from the reply, so this reply must be in place
  // before the call, and the line can be written only after the exchange.
  daemon.reply_always(ok(0, std::string("/im/base.db\0", 12)));
  qvam_im_get_baseline(10, 20, 30, 4, file);
  for (const char* line :
       {"im build baseline", "im scan for changes",
        "set im ruleset with update(1), rulesetId(rs-9), rulesetFile(/r/9.bin)",
        "qvam_set_rtim_config is on going...",
        "get im baseline with lastItemId(10), lastTime(20), limit(30), entityType(4), "
        "baselineFile(/im/base.db)"}) {
    EXPECT_TRUE(traces.contains(line)) << line;
  }
}

TEST_F(ImCommandsTest, MigrationKeyNeverReachesATrace) {
  const std::string key = "Zq7-secret-db-key";
  TraceCapture traces;
  {
    FakeDaemon daemon;
    EXPECT_EQ(qvam_im_migrate_baseline("/var/im/old.db", key), 0);
    ASSERT_EQ(daemon.requests().size(), 1u);
    // Without this, the test would also pass if the key were lost before sending.
    EXPECT_NE(daemon.requests()[0].body.find(key), std::string::npos);  // it is sent
  }
  EXPECT_EQ(qvam_im_migrate_baseline("/var/im/old.db", key), -1);  // and on a failed exchange
  // The third path: the guard turns the command away before any connection is tried.
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  EXPECT_EQ(qvam_im_migrate_baseline("/var/im/old.db", key), -1);
  bool masked = false;
  for (const TraceRecord& r : traces.records()) {
    EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
    // Looking for a part of the key as well catches a trace that shows it shortened or partly
    // masked.
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    if (r.message.rfind("im migrate baseline with dbPath(/var/im/old.db), dbKey(", 0) == 0) {
      masked = true;
      EXPECT_EQ(r.function, "qvam_im_migrate_baseline");
    }
  }
  // Makes sure the migration line was traced at all; with no such trace the loop would have proved
  // nothing about it.
  EXPECT_TRUE(masked);
}

TEST_F(ImCommandsTest, GuardSkipsEveryCommandWithMinusOne) {
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  // A daemon that is listening makes the zero connections below meaningful: the commands could
  // have reached it and did not.
  FakeDaemon daemon;
  TraceCapture traces;
  std::vector<std::string> a{"x"}, b, c;
  QvIm_Status s;
  s.rulesetList = "kept";
  std::wstring file = L"kept";
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"qvam_im_build_baseline", [] { return qvam_im_build_baseline(); }},
      {"qvam_im_scan_for_changes", [] { return qvam_im_scan_for_changes(); }},
      {"qvam_im_get_status", [&] { return qvam_im_get_status(s); }},
      {"qvam_im_migrate_baseline", [] { return qvam_im_migrate_baseline("p", "k"); }},
      {"qvam_im_set_ruleset", [] { return qvam_im_set_ruleset(true, "i", "f"); }},
      {"qvam_im_get_baseline", [&] { return qvam_im_get_baseline(1, 2, 3, 4, file); }},
      {"qvam_set_rtim_config", [&] { return qvam_set_rtim_config(true, a, b, c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must produce its own line, not match one that an earlier command left.
    traces.clear();
    EXPECT_EQ(c.call(), -1);
    EXPECT_TRUE(
        traces.contains(std::string("KELT RPC is not ready, skip to send ") + c.name + "."));
  }
  // The real-time texts are guarded by the command they end in.
  traces.clear();
  // The trace names qvam_set_rtim_config because this command splits its texts and then goes
  // through that one, whose guard stops it.
  EXPECT_EQ(qvam_im_realtime_status(true, "x", 1, "y", 1, "z", 1), -1);
  EXPECT_TRUE(traces.contains("KELT RPC is not ready, skip to send qvam_set_rtim_config."));
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_EQ(s.rulesetList, "kept");
  EXPECT_EQ(file, L"kept");
}

// Has the signature of calloc so that it can stand in for qvam::body_calloc, and fails for any
// size.
void* no_memory(size_t, size_t) { return nullptr; }

TEST_F(ImCommandsTest, BodiesThatCannotBeAllocatedAreNotSent) {
  FakeDaemon daemon;
  qvam::body_calloc = no_memory;
  std::vector<std::string> a{"x"}, b, c;
  struct Case {
    const char* name;
    std::function<int()> call;
    // The two commands that send a real-time configuration return -12 when the body cannot be
    // allocated, the others -1, and callers can see the difference.
    int result;
    const char* log;
  } cases[] = {
      {"migration", [] { return qvam_im_migrate_baseline("p", "k"); }, -1, "calloc failed ("},
      {"ruleset", [] { return qvam_im_set_ruleset(false, "i", "f"); }, -1, "calloc failed ("},
      {"rtim", [&] { return qvam_set_rtim_config(true, a, b, c); }, -12,
       "calloc failed for rtim config. ("},
      {"realtime status", [] { return qvam_im_realtime_status(true, "x", 1, "", 0, "", 0); }, -12,
       "calloc failed for rtim config. ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so exactly one record is expected per failed allocation.
    LogCapture log;
    EXPECT_EQ(c.call(), c.result);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(log.contains(wxLOG_Error, c.log)) << log.records()[0].text;
  }
  // The body is allocated before the connection is opened, so a failure there leaves nothing to
  // close and the daemon notices nothing.
  EXPECT_EQ(daemon.connections(), 0u);
}

TEST_F(ImCommandsTest, FailedExchangesCloseWhatTheyOpened) {
  std::vector<std::string> a{"x"}, b, c;
  QvIm_Status s;
  s.rulesetList = "kept";
  std::wstring file = L"kept";
  // Counted before the daemon exists and compared after it is gone, so its own descriptors do not
  // enter into the result.
  const int fds = open_fd_count();
  {
    FakeDaemon daemon;
    Reply cut = ok(0, im_status_reply(1, 2, "abc"));
    // Only 42 bytes go out, fewer than the 59 of the body alone, so the exchange breaks off in the
    // middle of the reply.
    cut.send_bytes = 12 + 30;
    daemon.reply_always(cut);
    EXPECT_EQ(qvam_im_get_status(s), -1);
    EXPECT_EQ(qvam_im_get_baseline(1, 2, 3, 4, file), -1);
    Reply wrong_seq = ok(0, im_status_reply(1, 2, ""));
    // The body is valid here; the reply must be refused just because its sequence number is not
    // the one of the request.
    wrong_seq.seq = 999999;
    daemon.reply_always(wrong_seq);
    EXPECT_EQ(qvam_im_get_status(s), -1);
    // A complete exchange this time, but 20 bytes are fewer than the 56-byte head, so the decoding
    // step has to fail.
    daemon.reply_always(ok(0, im_status_reply(1, 2, "").substr(0, 20)));
    EXPECT_EQ(qvam_im_get_status(s), -1);
  }
  EXPECT_EQ(qvam_im_migrate_baseline("p", "k"), -1);  // nobody listens
  EXPECT_EQ(qvam_set_rtim_config(true, a, b, c), -1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(s.rulesetList, "kept");
  EXPECT_EQ(file, L"kept");
}

}  // namespace
