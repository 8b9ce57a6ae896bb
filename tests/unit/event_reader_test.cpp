// qvam_get_event over a real listening event socket: accept then read, the exit channel, the
// time-out, hang-ups and cut frames, several daemons and several readers. The hostile peers of
// event_hostile_test go further.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// The trailing slash is required: the tests build socket paths by plain concatenation, so
// "event_socket_reader" ends up as /var/opt/evt/event_socket_reader.
const char kWorkdir[] = "/var/opt/evt/";

// Builds one frame: the encoded header followed directly by the body. The header's length is the
// body's size unless override_len is set, which lets a test announce a length that the bytes do
// not match. The separate bool is what makes an override of 0 possible too.
std::string event_bytes(int32_t type, const char* uuid, const std::string& body,
                        uint32_t data_len_override = 0, bool override_len = false) {
  QvAmEvtHdr hdr;
  EXPECT_TRUE(qvam::make_evt_hdr(type, uuid, static_cast<uint32_t>(body.size()), &hdr));
  if (override_len) hdr.data_len = data_len_override;
  unsigned char raw[qvam::kEvtHdrSize];
  qvam::encode_evt_hdr(hdr, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

// The daemon's end of one event connection.
class Daemon {
 public:
  explicit Daemon(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address and copying at most one byte less than the field keeps the path
    // NUL-terminated.
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A Unix stream connect succeeds once the connection is queued in the listener's backlog; no
    // accept is needed. That is why a test can connect and send on the same thread before its
    // first qvam_get_event call.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Daemon() { close(); }
  bool connected() const { return connected_; }
  // Loops because a stream send may take only part of the bytes, and blocks while the socket's
  // buffer is full, so large frames need a thread of their own. MSG_NOSIGNAL turns a vanished
  // reader into an error return instead of a SIGPIPE that would end the test program. A failed
  // assertion returns from this method only, not from the test.
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  void event(int32_t type, const char* uuid, const std::string& body) {
    send(event_bytes(type, uuid, body));
  }
  // The plug-in sees the end of the stream but no hang-up.
  void end_stream() { shutdown(fd_, SHUT_WR); }
  // May be called twice: after a test closes the daemon itself, the -1 keeps the destructor from
  // closing a descriptor number that something else has been given since.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An exit channel for the reader. Tests pass the address of fds[0], the read end, as the void
// pointer; writing to the other end or closing it makes the read end ready.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // The readers leave this byte in the pipe, so one signal keeps the read end ready for every
  // later call and for several threads at once.
  void signal() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

class EventReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    qvam::fill_event_names();
    mkdir(kWorkdir, 0755);
    QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", kWorkdir);
    fds_before_ = open_fd_count();
    listen_fd_ = qvam::create_event_socket("reader");
    ASSERT_GE(listen_fd_, 0);
    path_ = std::string(kWorkdir) + "event_socket_reader";
  }
  void TearDown() override {
    // The test's daemons are gone by now: a connection still mapped sees their hang-up and is
    // dropped, so that no later test inherits the entry.
    for (int i = 0; i < 20 && qvam::event_connection(listen_fd_) >= 0; ++i) {
      qvam_get_event(listen_fd_, nullptr, 2000);
    }
    EXPECT_EQ(qvam::event_connection(listen_fd_), -1);
    close(listen_fd_);
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked";
    QvaCore::CDom::DestroyAgent();
    std::setlocale(LC_ALL, "C");
  }

  // One call of the reader. An empty string stands for many outcomes: accept, time-out, exit
  // channel, hang-up or broken frame. Tests tell them apart by the traces, the logs and
  // event_connection(). The default limit of 2 seconds turns a missing event into a failed
  // comparison instead of a hang.
  std::string next(int timeout = 2000, void* exit_channel = nullptr) {
    return qvam_get_event(listen_fd_, exit_channel, timeout);
  }
  // Connects a daemon and lets the plug-in accept it.
  void connect(Daemon& daemon) {
    ASSERT_TRUE(daemon.connected());
    // The accept uses up a whole call and returns nothing, even when the daemon has already sent
    // events.
    ASSERT_EQ(next(), "");
    ASSERT_GE(qvam::event_connection(listen_fd_), 0);
  }

  int listen_fd_ = -1;
  int fds_before_ = 0;
  std::string path_;
};

// All three frames wait in the socket before the connection is accepted, so this also shows that a
// call takes exactly one frame and leaves the following ones in the stream.
TEST_F(EventReaderTest, AcceptsOnOneCallThenReadsOneEventPerCall) {
  TraceCapture traces;
  Daemon daemon(path_);
  daemon.event(QvAmEvtHdr::ac_event, "vm-42", "abc");
  daemon.event(QvAmEvtHdr::im_scan_complete, nullptr, "");
  daemon.event(40, "vm-42", "x");
  connect(daemon);
  const int conn = qvam::event_connection(listen_fd_);
  EXPECT_TRUE(traces.contains("qvam_get_event() accept done: fd=" + std::to_string(conn)));

  EXPECT_EQ(next(), "vm-42 AcEvent abc");
  // A null uuid makes the event global, which is written as "0", and this type shows "na" in place
  // of a body.
  EXPECT_EQ(next(), "0 ImDone na");
  EXPECT_EQ(next(), "vm-42 ? x");
  EXPECT_EQ(qvam::event_connection(listen_fd_), conn) << "one connection serves every event";
  const std::string c = std::to_string(conn);
  EXPECT_TRUE(traces.contains(c + " read evt data type 7[ac_event] data_len=3"));
  // With no body to read, the trace says "hdr" where the other two say "data".
  EXPECT_TRUE(traces.contains(c + " read evt hdr type 4[im_scan_complete] data_len=0"));
  EXPECT_TRUE(traces.contains(c + " read evt data type 40[Invalid] data_len=1"));
  // Rendering adds traces under the name of do_evt, so only the read records are checked for their
  // function.
  for (const TraceRecord& r : traces.records()) {
    if (r.message.find("read evt") != std::string::npos) {
      EXPECT_EQ(r.function, "qvam_get_event");
    }
  }
}

// Covers both states of the reader, first while it listens and then while it holds an idle
// connection.
TEST_F(EventReaderTest, TimeOutLeavesTheStateAsItIs) {
  TraceCapture traces;
  EXPECT_EQ(next(20), "");
  EXPECT_TRUE(traces.contains("poll(): timed out"));
  EXPECT_EQ(qvam::event_connection(listen_fd_), -1);

  Daemon daemon(path_);
  connect(daemon);
  traces.clear();
  EXPECT_EQ(next(20), "");
  // Comparing the complete list, not just searching it, shows that a time-out on a connection
  // traces nothing else.
  EXPECT_EQ(traces.messages(), std::vector<std::string>{"poll(): timed out"});
  EXPECT_GE(qvam::event_connection(listen_fd_), 0);
  daemon.event(QvAmEvtHdr::am_event, "u", "after");
  EXPECT_EQ(next(), "u Am after");
}

TEST_F(EventReaderTest, ExitChannelWinsOverAWaitingEventAndAPendingConnection) {
  Pipe stop;
  void* exit_channel = &stop.fds[0];
  Daemon daemon(path_);
  ASSERT_TRUE(daemon.connected());
  // Signalled before the call, so that the exit channel and the pending connection are both ready
  // in the same poll.
  stop.signal();
  TraceCapture traces;
  EXPECT_EQ(next(2000, exit_channel), "");
  EXPECT_EQ(traces.messages(), std::vector<std::string>{"poll(): shutting down"});
  EXPECT_EQ(qvam::event_connection(listen_fd_), -1) << "the pending connection is not accepted";

  EXPECT_EQ(next(), "");  // accept, without the exit channel
  daemon.event(QvAmEvtHdr::hbx_event, "u", "waiting");
  traces.clear();
  EXPECT_EQ(next(2000, exit_channel), "");
  EXPECT_EQ(traces.messages(), std::vector<std::string>{"poll(): shutting down"});
  EXPECT_EQ(next(), "u Hbx waiting") << "the event stays unread until a later call";

  // A hang-up of the exit channel also counts.
  ::close(stop.fds[1]);
  // Keeps the destructor of Pipe from closing the same number a second time.
  stop.fds[1] = -1;
  char drain;
  // Takes out the byte left by signal(). Otherwise the pipe would still be readable and the call
  // would end for that reason, leaving the hang-up untested.
  ASSERT_EQ(read(stop.fds[0], &drain, 1), 1);
  traces.clear();
  EXPECT_EQ(next(2000, exit_channel), "");
  EXPECT_TRUE(traces.contains("poll(): shutting down"));
}

TEST_F(EventReaderTest, HangUpDeliversWhatWasSentBeforeItThenDropsTheConnection) {
  TraceCapture traces;
  {
    Daemon daemon(path_);
    connect(daemon);
    daemon.event(QvAmEvtHdr::am_event, "u", "first");
    daemon.event(QvAmEvtHdr::im_scan_complete, "u", "x");
    daemon.event(QvAmEvtHdr::am_event, "u", "last");
    daemon.close();
    EXPECT_EQ(next(), "u Am first");
    EXPECT_EQ(next(), "u ImDone na");
    EXPECT_EQ(next(), "u Am last");
    EXPECT_FALSE(traces.contains("poll(): socket closed"));
    EXPECT_EQ(next(), "");
    EXPECT_TRUE(traces.contains("poll(): socket closed"));
    EXPECT_EQ(qvam::event_connection(listen_fd_), -1);
  }
  // Back to listening: the next daemon is accepted and heard.
  Daemon again(path_);
  connect(again);
  again.event(QvAmEvtHdr::am_event, "u", "heard");
  EXPECT_EQ(next(), "u Am heard");
}

struct CutCase {
  const char* what;
  std::string bytes;    // written before the daemon ends its stream
  std::string warning;  // the warning logged, empty when an event comes out
  std::string line;     // the line when one comes out
};

TEST_F(EventReaderTest, CutAndOddFramesGiveTheirOutcomeAndLeakNothing) {
  const std::string hdr = event_bytes(QvAmEvtHdr::am_event, "u", std::string(100, 'b'));
  std::string uuid48 = event_bytes(QvAmEvtHdr::am_event, "u", "b");
  std::memset(&uuid48[12], 'w', 48);
  const std::vector<CutCase> cases = {
      {"header cut at 30", hdr.substr(0, 30), "qvam_get_event() read evt_hdr failed", ""},
      {"body cut at 40", hdr.substr(0, 68 + 40), "qvam_get_event() read evt_body failed", ""},
      // Above the longest body (and negative as a signed count): refused at the header.
      {"negative length", event_bytes(2, "u", "", 0x80000000u, true) + "abc",
       "qvam_get_event() read evt_body failed: data_len=2147483648 exceeds the maximum of 4194304",
       ""},
      {"length -1", event_bytes(2, "u", "", 0xffffffffu, true),
       "qvam_get_event() read evt_body failed: data_len=4294967295 exceeds the maximum of 4194304",
       ""},
      {"uuid of 48 bytes", uuid48, "", std::string(48, 'w') + " Am b"},
      {"uuid not UTF-8", event_bytes(2, "vm\xff", "b"), "", " Am b"},
      {"body not valid in the locale", event_bytes(2, "u", "b\xff"), "", "u Am "},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = open_fd_count();
    {
      Daemon daemon(path_);
      connect(daemon);
      LogCapture logs;
      daemon.send(c.bytes);
      daemon.end_stream();
      EXPECT_EQ(next(), c.line);
      if (c.warning.empty()) {
        EXPECT_TRUE(logs.records().empty());
        EXPECT_GE(qvam::event_connection(listen_fd_), 0);
        daemon.close();
        EXPECT_EQ(next(), "");  // the stream's end after a whole frame: dropped without a word
        EXPECT_TRUE(logs.records().empty());
      } else {
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(logs.records()[0].level, wxLOG_Warning);
        EXPECT_EQ(logs.records()[0].text, c.warning);
      }
      EXPECT_EQ(qvam::event_connection(listen_fd_), -1);
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
}

// The records do_evt writes (the reader's own are left out).
std::vector<std::string> do_evt_traces(const TraceCapture& traces) {
  std::vector<std::string> out;
  for (const TraceRecord& r : traces.records()) {
    if (r.function == "do_evt") out.push_back(r.file + ": " + r.message);
  }
  return out;
}

// The reader reads a body of up to 1 MiB straight into the line and a larger one into a buffer of
// its own: on both roads, each event comes out as the line that do_evt makes of the same header
// and body, with the same traces after the reader's own, in either locale.
TEST_F(EventReaderTest, LinesAndTracesAreThoseOfDoEvt) {
  struct Case {
    const char* locale;
    int32_t type;
    const char* uuid;  // null: global
    std::string body;
  };
  // 1048576 bytes, the largest body read straight into the line. The cases use one byte less,
  // exactly this many and one byte more to reach both roads.
  const size_t in_line_max = 1 << 20;
  std::string big_mixed(in_line_max, 'm');
  // Overwrites the last two bytes, so the size stays at 1 MiB and a two-byte character ends
  // exactly at the limit. Appending \xff in a later case gives an invalid body that is one byte
  // over it, on the other road.
  big_mixed.replace(in_line_max - 2, 2, "\xc3\xa9");
  const std::vector<Case> cases = {
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", "plain"},
      {"C.UTF-8", QvAmEvtHdr::am_event, nullptr, "global"},
      {"C.UTF-8", QvAmEvtHdr::ac_event, "vm-\xc3\xa9", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"C.UTF-8", QvAmEvtHdr::ac_event, "vm\xff", "uuid not UTF-8"},
      {"C.UTF-8", QvAmEvtHdr::ac_event, "vm-1", "not valid \xff here"},
      {"C.UTF-8", QvAmEvtHdr::ac_event, "vm-1", "beyond U+10FFFF \xf4\x90\x80\x80"},
      {"C.UTF-8", QvAmEvtHdr::ac_event, "vm-1", std::string("nul\0inside", 10)},
      {"C.UTF-8", QvAmEvtHdr::im_scan_complete, "vm-1", "dropped"},
      {"C.UTF-8", QvAmEvtHdr::ac_inventory_completed, "vm-1", "kept"},
      {"C.UTF-8", 16, "vm-1", "unexpected type"},
      {"C.UTF-8", 40, nullptr, "unexpected type"},
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", std::string(in_line_max - 1, 'a')},
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", std::string(in_line_max, 'b')},
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", std::string(in_line_max + 1, 'c')},
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", big_mixed},
      {"C.UTF-8", QvAmEvtHdr::am_event, "vm-1", big_mixed + "\xff"},
      {"C.UTF-8", QvAmEvtHdr::im_scan_complete, "vm-1", std::string(in_line_max + 1, 'd')},
      {"C", QvAmEvtHdr::ac_event, "vm-1", "plain"},
      {"C", QvAmEvtHdr::ac_event, "vm-1", "caf\xc3\xa9"},
      {"C", QvAmEvtHdr::ac_event, "vm-\xc3\xa9", "the uuid cannot be encoded"},
      {"C", QvAmEvtHdr::ac_event, "vm-1", std::string(in_line_max, 'e')},
      {"C", QvAmEvtHdr::ac_event, "vm-1", std::string(in_line_max + 1, 'f')},
      {"C", QvAmEvtHdr::im_scan_complete, "vm-1", "dropped"},
  };
  Daemon daemon(path_);
  // One connection serves all the cases, so a frame read too short or too long would also spoil
  // the cases after it.
  connect(daemon);
  const std::string conn = std::to_string(qvam::event_connection(listen_fd_));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " type " + std::to_string(c.type) + " body of " +
                 std::to_string(c.body.size()) + ": " + c.body.substr(0, 40));
    std::setlocale(LC_ALL, c.locale);
    QvAmEvtHdr hdr;
    ASSERT_TRUE(qvam::make_evt_hdr(c.type, c.uuid, static_cast<uint32_t>(c.body.size()), &hdr));
    TraceCapture expected_traces;
    // The reference is rendered directly from header and body, under the same locale as the
    // reader's call below, since the locale decides what can be decoded.
    const std::string expected = qvam::do_evt(hdr, c.body.data(), static_cast<int>(c.body.size()));
    const std::string bytes = event_bytes(c.type, c.uuid, c.body);
    TraceCapture traces;
    std::thread writer([&] { daemon.send(bytes); });  // more than the socket holds
    const std::string line = next();
    // Joined before the checks: leaving the test with a thread still joinable would terminate the
    // program.
    writer.join();
    EXPECT_EQ(line, expected);
    EXPECT_EQ(do_evt_traces(traces), do_evt_traces(expected_traces));
    const std::vector<std::string> messages = traces.messages();
    const std::string read_trace = conn + " read evt data type " + std::to_string(c.type) + "[" +
                                   qvam::evt_name(c.type) +
                                   "] data_len=" + std::to_string(c.body.size());
    const auto read_at = std::find(messages.begin(), messages.end(), read_trace);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    const auto render_at = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("CAntiMalware do_evt(): received event", 0) == 0;
    });
    // Fails as well when the read was not traced at all, because find then returns end(), which is
    // not less than any position.
    EXPECT_LT(read_at, render_at) << "the read is traced before the rendering";
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_GE(qvam::event_connection(listen_fd_), 0);
}

// A body cut short on either road: the warning, the connection dropped, nothing left open.
TEST_F(EventReaderTest, BodiesCutShortOnEitherRoad) {
  const size_t in_line_max = 1 << 20;
  for (size_t size : {in_line_max, in_line_max + 1}) {
    SCOPED_TRACE(size);
    Daemon daemon(path_);
    connect(daemon);
    LogCapture logs;
    const std::string bytes = event_bytes(QvAmEvtHdr::am_event, "u", std::string(size, 'x'));
    std::thread writer([&] {
      // Holds back a single byte. For the first size the header promises 1048576 bytes and 1048575
      // arrive before the stream ends.
      daemon.send(bytes.substr(0, bytes.size() - 1));
      daemon.end_stream();
    });
    EXPECT_EQ(next(), "");
    writer.join();
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, wxLOG_Warning);
    EXPECT_EQ(logs.records()[0].text, "qvam_get_event() read evt_body failed");
    EXPECT_EQ(qvam::event_connection(listen_fd_), -1);
  }
}

TEST_F(EventReaderTest, ASecondDaemonIsServedBesideTheFirst) {
  Daemon first(path_);
  connect(first);
  const int first_conn = qvam::event_connection(listen_fd_);
  Daemon second(path_);
  ASSERT_TRUE(second.connected());
  second.event(QvAmEvtHdr::am_event, "two", "second");
  first.event(QvAmEvtHdr::am_event, "one", "first");
  // One call per outcome: the first's event, the second's accept and its event, in some order.
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(next());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"", "one Am first", "two Am second"}));
  ASSERT_EQ(qvam::event_connections(listen_fd_).size(), 2u);
  EXPECT_EQ(qvam::event_connection(listen_fd_), first_conn) << "the oldest comes first";

  first.close();
  EXPECT_EQ(next(), "");  // socket closed
  EXPECT_EQ(qvam::event_connections(listen_fd_).size(), 1u);
  second.event(QvAmEvtHdr::am_event, "two", "again");
  EXPECT_EQ(next(), "two Am again");
}

TEST_F(EventReaderTest, DcAndSensorEventsAreEmptyAtOnceAndAcEventsAreRead) {
  Daemon daemon(path_);
  connect(daemon);
  daemon.event(QvAmEvtHdr::ac_scan_complete, "u", "x");
  // An event is waiting, yet both calls return empty and leave it in the stream, where the last
  // call of this test finds it.
  EXPECT_EQ(qvam_get_dc_event(listen_fd_, nullptr), "");
  EXPECT_EQ(qvam_get_sensor_event(listen_fd_, nullptr), "");
  // Neither argument could be used: -1 is no descriptor and address 1 cannot be read. The call has
  // to return without touching them.
  EXPECT_EQ(qvam_get_dc_event(-1, reinterpret_cast<void*>(1)), "");
  EXPECT_EQ(qvam_get_ac_event(listen_fd_, nullptr), "u acDone na");
}

TEST_F(EventReaderTest, UnderTheCLocaleOnlyTheBodyDecodingChanges) {
  Daemon daemon(path_);
  connect(daemon);
  // Switched after the accept, so only reading and rendering run under "C". An undecodable body
  // still yields "vm AcEvent " with its trailing space, which a caller can tell from the empty
  // string that means no event.
  std::setlocale(LC_ALL, "C");
  daemon.event(QvAmEvtHdr::ac_event, "vm", "plain");
  daemon.event(QvAmEvtHdr::ac_event, "vm", "caf\xc3\xa9");
  EXPECT_EQ(next(), "vm AcEvent plain");
  EXPECT_EQ(next(), "vm AcEvent ");
}

TEST_F(EventReaderTest, ListeningDescriptorFailures) {
  TraceCapture traces;
  LogCapture logs;
  // Not a descriptor at all: poll reports it invalid.
  EXPECT_EQ(qvam_get_event(900, nullptr, 1000), "");
  EXPECT_TRUE(traces.contains("poll(): socket closed"));
  // Readable but not a listening socket: accept fails, nothing is mapped.
  Pipe p;
  // The byte makes the pipe's read end readable, which gets the call past poll and on to the
  // accept that must fail.
  p.signal();
  EXPECT_EQ(qvam_get_event(p.fds[0], nullptr, 1000), "");
  // Exactly one record for both calls, so the invalid descriptor above was traced but not logged.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, wxLOG_Error);
  EXPECT_EQ(logs.records()[0].text.rfind("qvam_get_event() accept failed", 0), 0u)
      << logs.records()[0].text;
  EXPECT_EQ(qvam::event_connection(p.fds[0]), -1);
}

// Has to be a real handler: SIGUSR1 by default ends the process, and an ignored signal would not
// interrupt a blocked call.
void ignore_signal(int) {}

// Installs a handler without SA_RESTART, so that a blocked call sees EINTR.
struct InterruptingSignal {
  InterruptingSignal() {
    struct sigaction sa = {};
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &sa, &previous);
  }
  // The guard must outlive every thread that is signalled, since a late SIGUSR1 under the default
  // action would end the test program.
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }
  struct sigaction previous;
};

// A signal (Ctrl-C of a host that handles it) interrupts poll: the wait goes on with the time
// that is left, without a log line, and an event that comes during it is delivered.
TEST_F(EventReaderTest, InterruptedPollGoesOnWaitingSilently) {
  InterruptingSignal sig;
  Daemon daemon(path_);
  connect(daemon);
  LogCapture logs;
  TraceCapture traces;
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event);
    std::atomic<bool> done{false};
    std::string result = "unset";
    const auto start = Clock::now();
    std::thread reader([&] {
      result = next(600);
      done = true;
    });
    int signals = 0;
    while (!done) {
      pthread_kill(reader.native_handle(), SIGUSR1);
      if (++signals == 10 && with_event) daemon.event(QvAmEvtHdr::am_event, "u", "during");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
    const auto took = Clock::now() - start;
    if (with_event) {
      EXPECT_EQ(result, "u Am during");
    } else {
      EXPECT_EQ(result, "");
      EXPECT_GE(took, std::chrono::milliseconds(590)) << "the whole time-out is waited out";
      EXPECT_TRUE(traces.contains("poll(): timed out"));
    }
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_GE(signals, 10);
  }
  EXPECT_TRUE(logs.records().empty()) << logs.records()[0].text;
  EXPECT_GE(qvam::event_connection(listen_fd_), 0);
}

// Fixes the three kinds of result: positive when every byte asked for has arrived, 0 for a length
// of zero or less and for a stream that ends early, negative for an error with errno set.
TEST(DoRead, ResultsAndShortReads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  char buf[16];
  EXPECT_EQ(qvam::do_read(sv[0], buf, 0), 0);
  EXPECT_EQ(qvam::do_read(sv[0], buf, -5), 0);
  // Cleared so that the EBADF checked below must come from this call.
  errno = 0;
  EXPECT_LT(qvam::do_read(-1, buf, 4), 0);
  EXPECT_EQ(errno, EBADF);

  TraceCapture traces;
  std::thread writer([&] {
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    // The pause lets the first read return with 3 of the 10 bytes, which gives the "3 < 10" trace;
    // do_read then goes on until all 10 are there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(sv[1], "defghij", 7), 7);
  });
  EXPECT_GT(qvam::do_read(sv[0], buf, 10), 0);
  writer.join();
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
  EXPECT_TRUE(traces.contains("do_read(" + std::to_string(sv[0]) + "): 3 < 10"));

  // Two of the four bytes asked for arrive before the end. The result is 0, not 2, so a caller
  // cannot take a partial read for a complete one.
  ASSERT_EQ(write(sv[1], "xy", 2), 2);
  close(sv[1]);
  EXPECT_EQ(qvam::do_read(sv[0], buf, 4), 0) << "the stream ended first";
  close(sv[0]);
}

TEST(DoRead, RetriesReadsInterruptedBySignals) {
  InterruptingSignal sig;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  char buf[4];
  // -100 marks "not returned yet". Finding it unchanged after ten signals shows that the
  // interrupted reads were started again, unlike the interrupted poll, which ends its call.
  std::atomic<int> result{-100};
  std::thread reader([&] { result = qvam::do_read(sv[0], buf, 4); });
  for (int i = 0; i < 10; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result.load(), -100) << "still waiting after the signals";
  ASSERT_EQ(write(sv[1], "wxyz", 4), 4);
  reader.join();
  EXPECT_GT(result.load(), 0);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  close(sv[0]);
  close(sv[1]);
}

TEST_F(EventReaderTest, TwoReadersNeverSplitAnEvent) {
  Daemon daemon(path_);
  connect(daemon);
  constexpr int kEvents = 400;
  Pipe stop;
  std::mutex lines_lock;
  std::vector<std::string> lines;
  std::atomic<int> per_thread[2] = {{0}, {0}};
  // An empty line may only be a time-out, so a thread leaves only when the stop pipe is ready. It
  // looks with a poll of zero wait and takes nothing out, so the other thread sees the signal too.
  auto read_loop = [&](int me) {
    for (;;) {
      std::string line = next(200, &stop.fds[0]);
      if (!line.empty()) {
        per_thread[me]++;
        std::lock_guard<std::mutex> lock(lines_lock);
        lines.push_back(line);
        continue;
      }
      pollfd p = {stop.fds[0], POLLIN, 0};
      if (poll(&p, 1, 0) > 0) return;
    }
  };
  std::thread a(read_loop, 0), b(read_loop, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) {
    // The dots vary the body's length from event to event, by 0 to 96 bytes, so a reader that lost
    // its place would not fall back into step by chance.
    const std::string body = "event-" + std::to_string(i) + std::string(i % 97, '.');
    const std::string bytes = event_bytes(QvAmEvtHdr::am_event, "vm", body);
    expected.push_back("vm Am " + body);
    // In pieces, so that a reader that did not own the whole event would see half of one.
    const size_t cut1 = 1 + i % 67, cut2 = 68 + (i % 5);
    // The first cut, at 1 to 67, lies inside the 68-byte header; the second, at 68 to 72, lies at
    // its end or up to four bytes into the body. For i = 69 the cuts are at 3 and 72. The shortest
    // body has 7 bytes, so no piece is empty.
    daemon.send(bytes.substr(0, cut1));
    // Now and then gives a reader time to start on an incomplete header.
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    daemon.send(bytes.substr(cut1, cut2 - cut1));
    daemon.send(bytes.substr(cut2));
  }
  // A lost event ends the wait after 20 seconds and shows up in the comparison, instead of hanging
  // the test.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lines_lock);
      if (lines.size() >= expected.size() || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked before the daemon closes: a broken frame drops the connection, so one that is still
  // mapped means none was seen.
  EXPECT_GE(qvam::event_connection(listen_fd_), 0) << "no reader saw a broken frame";
  stop.signal();
  daemon.close();  // a reader stuck in the middle of a broken frame gets out too
  a.join();
  b.join();
  // Two threads append in no fixed order. Sorting both lists still exposes every lost, doubled or
  // split line.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// Waits until a reader of another thread is inside qvam_get_event for `listen_fd` (3 s at most).
bool holder_took_its_turn(int listen_fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!qvam::event_reader_busy(listen_fd)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(EventReaderTest, AWaitingReaderKeepsItsTimeOutAndItsExitChannel) {
  Daemon daemon(path_);
  connect(daemon);
  // One reader waits long on the idle connection and holds the turn.
  std::string long_result = "unset";
  std::thread holder([&] { long_result = next(6000); });
  EXPECT_TRUE(holder_took_its_turn(listen_fd_)) << "the holder never took the turn in 3 s";

  TraceCapture traces;
  auto start = Clock::now();
  EXPECT_EQ(next(100), "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600)) << "its own time-out, no more";
  EXPECT_TRUE(traces.contains("poll(): timed out"));

  Pipe stop;
  stop.signal();
  traces.clear();
  start = Clock::now();
  EXPECT_EQ(next(-1, &stop.fds[0]), "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "at once";
  EXPECT_TRUE(traces.contains("poll(): shutting down"));

  daemon.event(QvAmEvtHdr::am_event, "u", "for the holder");
  holder.join();
  EXPECT_EQ(long_result, "u Am for the holder");
}

TEST_F(EventReaderTest, DifferentEventSocketsAreServedInParallel) {
  const int other_fd = qvam::create_event_socket("other");
  ASSERT_GE(other_fd, 0);
  Daemon daemon(path_);
  connect(daemon);
  Daemon other(std::string(kWorkdir) + "event_socket_other");
  ASSERT_TRUE(other.connected());
  ASSERT_EQ(qvam_get_event(other_fd, nullptr, 2000), "");  // accept on the other socket

  std::string waited = "unset";
  std::thread idle([&] { waited = next(6000); });  // holds this socket's turn
  EXPECT_TRUE(holder_took_its_turn(listen_fd_)) << "the holder never took the turn in 3 s";
  other.event(QvAmEvtHdr::ac_event, "o", "parallel");
  const auto start = Clock::now();
  EXPECT_EQ(qvam_get_event(other_fd, nullptr, 6000), "o AcEvent parallel");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  daemon.event(QvAmEvtHdr::am_event, "u", "done");
  idle.join();
  EXPECT_EQ(waited, "u Am done");

  other.close();
  EXPECT_EQ(qvam_get_event(other_fd, nullptr, 2000), "");
  EXPECT_EQ(qvam::event_connection(other_fd), -1);
  close(other_fd);
}

}  // namespace
