// The command sender against a fake daemon: header bytes, reply handling, failures, locking.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/global_config_file.h"
#include "qvam/link.h"
#include "qvam/wire.h"

using namespace testing_support;
using qvam::qvamipc_dorq_vm;

namespace {

// Sends commands through qvamipc_dorq_vm to a FakeDaemon living in the same process, then checks
// the bytes that arrived, the returned status, the out-parameters and the traces. A test sets the
// daemon's reply before the call and installs its TraceCapture before the call it wants to
// observe; requests() then shows what was received. The receive time-out, the request names and
// cmdMutex are process-wide, so tests share them. SetUp puts the time-out back to 600 before each
// test, which lets a test lower it without cleaning up.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    timeoutQvamCommandChannel = 600;
  }
};

TEST_F(SenderTest, HeaderCarriesVersionSeqCodeUuidAndLength) {
  FakeDaemon daemon;
  // 47 characters is the longest uuid the 48-byte field can hold with its terminating zero; 48
  // characters are refused in UuidThatDoesNotFitIsRefusedBeforeConnecting.
  const std::string uuid47(47, 'u');
  // The zeros inside the body matter: code that measured it as a C string would send one byte
  // instead of five.
  const char body[] = {1, 0, 2, 0, 3};
  ASSERT_EQ(qvamipc_dorq_vm(QvAmRqHdr::notify, body, sizeof body, uuid47.c_str()), 0);
  ASSERT_EQ(qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr), 0);

  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string& raw = got[0].raw;
  // The header takes 68 bytes, so this request is 68 + 5 = 73 bytes long. The uuid field covers
  // bytes 12 to 59 of it.
  ASSERT_EQ(raw.size(), 68u + sizeof body);
  EXPECT_EQ(qvam::get_u32(reinterpret_cast<const unsigned char*>(raw.data())), 1u);
  EXPECT_EQ(got[0].hdr.code, QvAmRqHdr::notify);
  EXPECT_EQ(std::string(raw.data() + 12, 48), uuid47 + std::string(1, '\0'));
  EXPECT_EQ(got[0].hdr.data_len, sizeof body);
  EXPECT_EQ(got[0].hdr.flags, 0u);
  EXPECT_EQ(got[0].body, std::string(body, sizeof body));

  // A global request: uuid all zero, flag 1, no body bytes at all.
  EXPECT_EQ(got[1].raw.size(), 68u);
  EXPECT_EQ(std::string(got[1].raw.data() + 12, 48), std::string(48, '\0'));
  EXPECT_EQ(got[1].hdr.flags, 1u);
  EXPECT_EQ(got[1].hdr.data_len, 0u);
  // The counter moves by exactly one per request, which can be asserted because nothing else sends
  // during this test.
  EXPECT_EQ(got[1].hdr.seq, got[0].hdr.seq + 1);
}

TEST_F(SenderTest, TracesTheExchangeAndNamesGlobalRequests) {
  FakeDaemon daemon;
  daemon.reply_always(ok(7, "abc"));
  TraceCapture traces;
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::update_pattern_, nullptr, 0, nullptr), 7);
  // The traces print a number one higher than the header's sequence field: a request sent with seq
  // 5 is traced as request 6.
  const uint32_t seq = daemon.requests().at(0).hdr.seq;
  const std::string after = std::to_string(seq + 1);
  EXPECT_TRUE(traces.contains("doing request " + after + " code 9"));
  EXPECT_TRUE(traces.contains("wrote data length of 0 bytes"));
  EXPECT_TRUE(traces.contains("uuid=global sent request " + after +
                              " code 9[update_pattern_], return status -> 7 len ->3"));
  // Every captured record is checked, so a single trace written under another file or component
  // name fails the test.
  for (const auto& r : traces.records()) {
    EXPECT_EQ(r.file, "qva/plugins/am/qvam/amInterface");
    EXPECT_EQ(r.component, "AM");
  }
}

// A missing name affects only the trace text: the five commands are still sent and return 0. Code
// 35 is one that qvam_set_sensor_xdr_config really sends.
TEST_F(SenderTest, UnnamedCodesTraceAsInvalid) {
  FakeDaemon daemon;
  TraceCapture traces;
  for (int code = 35; code <= 39; ++code) ASSERT_EQ(qvamipc_dorq_vm(code, nullptr, 0, "vm"), 0);
  int invalid = 0;
  for (const auto& m : traces.messages())
    if (m.find("[Invalid], return status") != std::string::npos) ++invalid;
  EXPECT_EQ(invalid, 5);
}

// 48 characters need 49 bytes with the terminator, one more than the field has. Zero connections
// proves that the length is checked before the socket is opened.
TEST_F(SenderTest, UuidThatDoesNotFitIsRefusedBeforeConnecting) {
  FakeDaemon daemon;
  TraceCapture traces;
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_cancel, nullptr, 0, std::string(48, 'x').c_str()), -1);
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_FALSE(traces.records().empty());
}

TEST_F(SenderTest, ReplyBodyIsHandedOutOnlyWhenAskedFor) {
  FakeDaemon daemon;
  std::string big(10000, '\0');
  // Since 7 is odd, the low byte of i * 7 runs through all 256 values and repeats every 256
  // positions. The body therefore holds zeros (at 0, 256, 512 and so on), and a copy that stopped
  // at a zero byte would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  daemon.reply_always(ok(3, big));

  uint32_t len = 0;
  char* buf = nullptr;
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_status, nullptr, 0, "vm", &len, &buf), 3);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, len), big);
  // The reply buffer belongs to the caller once it is handed out and is released with free.
  free(buf);

  // Without out-parameters the body is read and dropped; the status still comes back.
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_status, nullptr, 0, "vm"), 3);
  len = 0;
  // A length pointer alone is not enough: without a buffer pointer len stays 0, although 10000
  // bytes were received.
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_status, nullptr, 0, "vm", &len, nullptr), 3);
  EXPECT_EQ(len, 0u);

  // No body: the caller's values stay as they were.
  daemon.reply_always(ok(0));
  len = 99;
  // The address of len serves only as a recognisable non-null value. It must be neither freed nor
  // read through; the checks below show that it was not overwritten.
  buf = reinterpret_cast<char*>(&len);
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_status, nullptr, 0, "vm", &len, &buf), 0);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(buf, reinterpret_cast<char*>(&len));
}

// Waits until another thread blocks on `m`, which this thread holds: glibc sets the lock word of
// a normal mutex to 2 before a contending thread goes to sleep on it.
bool someone_waits_for(pthread_mutex_t* m, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (__atomic_load_n(&m->__data.__lock, __ATOMIC_ACQUIRE) != 2) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether some trace message starts with `prefix`.
bool traced_with_prefix(const TraceCapture& traces, const std::string& prefix) {
  for (const auto& m : traces.messages())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

// The fault matrix: every way a daemon can break an exchange gives -1 and its trace within a
// bound, hands out no body, keeps cmdMutex no longer than the exchange, leaves no descriptor
// behind, and the next command works at once.
TEST_F(SenderTest, FaultMatrix) {
  using std::chrono::milliseconds;
  struct Case {
    std::string what;
    Reply reply;
    std::string trace;  // a trace message that must be written ("" for none in particular)
    bool down = false;  // no daemon at all
    int code = QvAmRqHdr::scan_status;
    size_t body_len = 0;        // request body
    bool unread = false;        // the daemon never reads the request
    bool trace_prefix = false;  // `trace` is the start of the message
    // With the time-out at 1 s: the exchange's deadline of 2 s (the connect budget of 2 to 3 s
    // when the daemon is down), with slack for a loaded machine.
    milliseconds bound = milliseconds(4000);
  };
  const std::string header_short =
      "am_ipc did not receive the expected number of characters when reading response header, "
      "expected 12 actual ";
  const std::string body_short =
      "am_ipc did not receive the expected number of characters when reading the response body, "
      "expected ";
  const std::string deadline = "am_ipc exchange deadline of 2 seconds passed while ";
  auto with = [](auto change) {
    Reply r = ok(0, "0123456789");
    change(r);
    return r;
  };
  std::vector<Case> cases;
  for (int k = 0; k < 12; ++k) {
    cases.push_back({"daemon closes after " + std::to_string(k) + " header bytes",
                     with([k](Reply& r) { r.send_bytes = k; }), header_short + std::to_string(k)});
  }
  for (int k : {0, 1, 5, 9}) {
    cases.push_back({"daemon closes after " + std::to_string(k) + " body bytes",
                     with([k](Reply& r) { r.send_bytes = 12 + k; }),
                     body_short + "10 actual " + std::to_string(k)});
  }
  cases.push_back({"body announced, never sent", with([](Reply& r) { r.data_len = 5000; }),
                   body_short + "5000 actual 10"});
  cases.push_back({"wrong sequence number", with([](Reply& r) { r.seq = 0xdeadbeef; }), ""});
  cases.push_back({"stall past the time-out", with([](Reply& r) { r.hang = true; }),
                   "IPC socket timeout value is [1]."});
  {
    Case down{"daemon down", ok(), "ERROR amsocket open error!", true};
    down.bound = milliseconds(5500);
    cases.push_back(down);
  }
  cases.push_back(
      {"garbage", with([](Reply& r) { r.raw = std::string("\x13\x37garbage\n"); }), ""});
  cases.push_back({"connection reset", with([](Reply& r) { r.reset = true; }), ""});
  {
    Case unread{"notify with a 4 MiB body, never read", ok(), deadline + "writing request body, "};
    unread.code = QvAmRqHdr::notify;
    unread.body_len = 4 << 20;
    unread.unread = true;
    unread.trace_prefix = true;
    cases.push_back(unread);
  }
  // One byte every half second: each read is well within the time-out, the exchange is not.
  auto dribble = [&](std::string what, size_t after, int code, std::string phase) {
    Case c{what, with([after](Reply& r) {
             r.dribble_ms = 500;
             r.dribble_after = after;
           }),
           deadline + phase};
    c.code = code;
    c.trace_prefix = true;
    return c;
  };
  cases.push_back(dribble("reply dribbled from its first byte", 0, QvAmRqHdr::scan_status,
                          "reading response header, "));
  cases.push_back(
      dribble("reply body dribbled", 12, QvAmRqHdr::scan_status, "reading response body, "));
  cases.push_back(dribble("unlocked code, reply dribbled", 0, QvAmRqHdr::reco_scan,
                          "reading response header, "));

  // The stall row needs a short receive time-out, as an operator would set it.
  mkdir("/var/opt/qv_agent", 0755);
  mkdir("/var/opt/qv_agent/am", 0755);
  std::ofstream("/var/opt/qv_agent/am/amgblcfg.xml")
      << "<AmGlobalConfig timeoutQvamCommandChannel=\"1\"/>";
  QvaPluginAm::load_global_config_timeout();
  ASSERT_EQ(timeoutQvamCommandChannel, 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = open_fd_count();
    {
      std::unique_ptr<FakeDaemon> daemon;
      if (!c.down) {
        daemon = std::make_unique<FakeDaemon>();
        daemon->reply_always(c.reply);
        daemon->hold_unread(c.unread);
      }
      TraceCapture traces;
      LogCapture quiet;
      const std::string body(c.body_len, 'b');
      uint32_t len = 0;
      char* buf = nullptr;
      const auto start = std::chrono::steady_clock::now();
      struct timespec until;  // the same bound on the clock of pthread_mutex_timedlock
      clock_gettime(CLOCK_REALTIME, &until);
      const long long until_ns = until.tv_nsec + c.bound.count() * 1000000LL;
      until.tv_sec += static_cast<time_t>(until_ns / 1000000000);
      until.tv_nsec = static_cast<long>(until_ns % 1000000000);
      auto exchange = std::async(std::launch::async, [&] {
        const int status =
            qvamipc_dorq_vm(c.code, body.data(), static_cast<int>(body.size()), "vm", &len, &buf);
        return std::make_pair(status, std::chrono::steady_clock::now() - start);
      });
      if (daemon) {
        // The exchange holds cmdMutex from before it connects until it ends: a locked command
        // of another thread waits no longer than the bound, an unlocked code holds nothing.
        EXPECT_TRUE(daemon->wait_for_connections(1)) << "the exchange never connected";
        int locked;
        if (c.code == QvAmRqHdr::reco_scan) {
          locked = pthread_mutex_trylock(&cmdMutex);
          EXPECT_EQ(locked, 0) << "an unlocked code holds cmdMutex";
        } else {
          locked = pthread_mutex_timedlock(&cmdMutex, &until);
          EXPECT_EQ(locked, 0) << "cmdMutex still held " << c.bound.count()
                               << " ms after the exchange began";
        }
        if (locked == 0) pthread_mutex_unlock(&cmdMutex);
      }
      if (exchange.wait_until(start + c.bound) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange still runs after " << c.bound.count() << " ms";
        daemon.reset();  // a stopping daemon lets go of the connection
      }
      const auto [status, took] = exchange.get();
      EXPECT_EQ(status, -1);
      EXPECT_LE(std::chrono::duration_cast<milliseconds>(took).count(), c.bound.count());
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0u);
      if (c.trace_prefix) {
        EXPECT_TRUE(traced_with_prefix(traces, c.trace)) << c.trace;
      } else if (!c.trace.empty()) {
        EXPECT_TRUE(traces.contains(c.trace)) << c.trace;
      }
      // cmdMutex is free and the next locked command works at once.
      ASSERT_EQ(pthread_mutex_trylock(&cmdMutex), 0) << "cmdMutex left held";
      pthread_mutex_unlock(&cmdMutex);
      if (!daemon) daemon = std::make_unique<FakeDaemon>();
      daemon->hold_unread(false);
      daemon->reply_always(ok(0, "fine"));
      len = 0;
      buf = nullptr;
      const auto next = std::chrono::steady_clock::now();
      EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_status, nullptr, 0, "vm", &len, &buf), 0);
      EXPECT_LE(
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - next).count(),
          1000);
      EXPECT_EQ(std::string(buf, len), "fine");
      free(buf);
    }
    EXPECT_EQ(open_fd_count(), fds);  // the daemon's own descriptors are gone too
  }
  std::remove("/var/opt/qv_agent/am/amgblcfg.xml");
}

TEST_F(SenderTest, SequenceMismatchIsTracedWithBothValues) {
  FakeDaemon daemon;
  Reply wrong = ok();
  wrong.seq = 0;
  daemon.reply_always(wrong);
  // The first request of a process could itself carry number 0, and a reply with seq 0 would then
  // match. This call moves the counter on, so the request examined is the second one, at(1).
  qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr);  // the counter is past 0 now
  TraceCapture traces;
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr), -1);
  const uint32_t seq = daemon.requests().at(1).hdr.seq;
  EXPECT_TRUE(
      traces.contains("am_ipc sequence mismatch, expected " + std::to_string(seq) + " actual 0"));
}

TEST_F(SenderTest, ReplyTimeOutEndsTheWait) {
  const int fds = open_fd_count();
  auto daemon = std::make_unique<FakeDaemon>();
  Reply hang;
  hang.hang = true;
  daemon->reply_always(hang);
  timeoutQvamCommandChannel = 1;
  TraceCapture traces;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr), -1);
  // The nominal wait is one second; 900 ms leaves room for timer granularity. There is no upper
  // bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(traces.contains("IPC socket timeout value is [1]."));
  bool header_error = false;
  // errno 11 is EAGAIN on Linux, which a socket read reports when its receive time-out expires.
  // rfind with position 0 is a prefix test, so the rest of the message stays open.
  for (const auto& m : traces.messages())
    header_error |= m.rfind("am_ipc error reading response header st=-1, errno=11", 0) == 0;
  EXPECT_TRUE(header_error);
  EXPECT_TRUE(traces.contains(
      "req.code=8[update_engine], req.seq=" + std::to_string(daemon->requests().at(0).hdr.seq) +
      ", req.data_len=0"));
  // The daemon's descriptors belong to this process too, so it has to go before the count is
  // compared.
  daemon.reset();
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(SenderTest, DaemonDownExhaustsTheConnectBudget) {
  LogCapture log;
  TraceCapture traces;
  const int fds = open_fd_count();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr), -1);
  auto took = std::chrono::steady_clock::now() - start;
  // No daemon was created, so connecting fails every time. The lower bound shows that the sender
  // keeps retrying for about two seconds, the upper one that it then gives up.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LE(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(
      log.contains(wxLOG_Error, "amsocket open (/var/opt/qv_agent/am/am_cmd_socket) failed "));
  EXPECT_TRUE(traces.contains("ERROR amsocket open error!"));
  bool retried = false;
  for (const auto& m : traces.messages()) retried |= m.rfind("retry connect to qvam ", 0) == 0;
  EXPECT_TRUE(retried);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(SenderTest, UnlockedCodesDoNotWaitForTheCommandLock) {
  FakeDaemon daemon;
  std::atomic<int> in_code6{0}, max_code6{0};
  std::atomic<bool> release18{false};
  daemon.on_request([&](const Received& r) {
    if (r.hdr.code == QvAmRqHdr::reco_scan) {
      while (!release18) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (r.hdr.code == QvAmRqHdr::scan_cancel) {
      int now = ++in_code6;
      int seen = max_code6.load();
      while (now > seen && !max_code6.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --in_code6;
    }
    return ok();
  });

  // Hold cmdMutex from here: only the unlocked codes can get through.
  std::thread reco([] { qvamipc_dorq_vm(QvAmRqHdr::reco_scan, nullptr, 0, "vm"); });
  ASSERT_TRUE(daemon.wait_for_requests(1));
  pthread_mutex_lock(&cmdMutex);
  for (int code : {QvAmRqHdr::sync_manual, QvAmRqHdr::ac_check_running_process})
    EXPECT_EQ(qvamipc_dorq_vm(code, nullptr, 0, "vm"), 0);
  std::atomic<bool> locked_done{false};
  std::thread locked([&] {
    qvamipc_dorq_vm(QvAmRqHdr::update_engine, nullptr, 0, nullptr);
    locked_done = true;
  });
  // Not "done" counts only once the command has come to wait for the lock.
  EXPECT_TRUE(someone_waits_for(&cmdMutex, std::chrono::seconds(5)))
      << "the locked command never came to wait for cmdMutex";
  EXPECT_FALSE(locked_done.load());
  for (const auto& r : daemon.requests()) EXPECT_NE(r.hdr.code, QvAmRqHdr::update_engine);
  pthread_mutex_unlock(&cmdMutex);
  locked.join();

  // A locked code completes while the code-18 exchange still waits; two locked ones never overlap.
  std::thread a([] { EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_cancel, nullptr, 0, "a"), 0); });
  std::thread b([] { EXPECT_EQ(qvamipc_dorq_vm(QvAmRqHdr::scan_cancel, nullptr, 0, "b"), 0); });
  a.join();
  b.join();
  EXPECT_EQ(max_code6.load(), 1);
  release18 = true;
  reco.join();
}

TEST_F(SenderTest, SequenceNumbersAreDistinctAcrossThreads) {
  FakeDaemon daemon;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Even threads send scan_cancel, which takes cmdMutex, and odd ones sync_manual, which does
    // not. Sequence numbers must therefore be unique without relying on that mutex.
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        qvamipc_dorq_vm(t % 2 ? QvAmRqHdr::sync_manual : QvAmRqHdr::scan_cancel, nullptr, 0, "vm");
    });
  }
  for (auto& t : threads) t.join();
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 200u);
  // The set drops duplicates, so it reaches 8 * 25 = 200 entries only if no number was used twice.
  std::set<uint32_t> seqs;
  for (const auto& r : got) seqs.insert(r.hdr.seq);
  EXPECT_EQ(seqs.size(), 200u);
}

}  // namespace
