// The event channel against peers that stall, dribble, hang up with events in flight, sit idle,
// announce huge bodies, or meet a process out of descriptors or a signal during the wait. Each row
// is a script of peer actions and calls of qvam_get_event; every call must end within its
// time-out plus a small slack (or at once where the exit channel asks), and after the row the
// lines delivered, the warnings logged, the descriptors and the heap are checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
using std::chrono::milliseconds;

namespace {

const char kWorkdir[] = "/var/opt/hostile/";
// What a call may take beyond its time-out: the scheduler's wake-up and the rendering of one
// line, with room for sanitizer builds on a loaded machine.
constexpr int kSlackMillis = 150;

std::string frame(const std::string& body, uint32_t announced = 0, bool announce = false) {
  QvAmEvtHdr hdr;
  EXPECT_TRUE(
      qvam::make_evt_hdr(QvAmEvtHdr::am_event, "h", static_cast<uint32_t>(body.size()), &hdr));
  if (announce) hdr.data_len = announced;
  unsigned char raw[qvam::kEvtHdrSize];
  qvam::encode_evt_hdr(hdr, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

std::string line_of(const std::string& body) { return "h Am " + body; }

class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  }
  ~Peer() { close(); }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the plug-in dropped us
      done += static_cast<size_t>(n);
    }
  }
  // For more than the socket holds: written by a thread of its own while the calls go on.
  void send_async(std::string bytes) {
    writer_ = std::thread([this, b = std::move(bytes)] { send(b); });
  }
  void close() {
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::thread writer_;
};

enum class Op {
  connect,      // peer connects (not accepted yet)
  send,         // peer writes bytes
  send_async,   // peer writes bytes from a thread of its own
  close,        // peer closes its end
  call,         // one call: the line `bytes` ("" for none); lasts at least `min_ms`
  calls,        // `count` calls, whatever each gives
  stopped,      // one call with the exit channel readable: "" at once
  signalled,    // one call while signals keep arriving: the line `bytes`
  exhaust_fds,  // the process is out of descriptors until restore_fds
  restore_fds,
};

struct Step {
  explicit Step(Op op_, int peer_ = 0, std::string bytes_ = "", int timeout_ms_ = 1000,
                int min_ms_ = 0, int count_ = 1)
      : op(op_),
        peer(peer_),
        bytes(std::move(bytes_)),
        timeout_ms(timeout_ms_),
        min_ms(min_ms_),
        count(count_) {}
  Op op;
  int peer;
  std::string bytes;
  int timeout_ms;
  int min_ms;
  int count;
};

Step connect_peer(int peer) { return Step(Op::connect, peer); }
Step send(int peer, std::string bytes) { return Step(Op::send, peer, std::move(bytes)); }
Step send_async(int peer, std::string bytes) {
  return Step(Op::send_async, peer, std::move(bytes));
}
Step close_peer(int peer) { return Step(Op::close, peer); }
Step call(int timeout_ms, std::string line = "", int min_ms = 0) {
  return Step(Op::call, 0, std::move(line), timeout_ms, min_ms);
}
// A call that finds nothing and waits out its whole time-out.
Step waits(int timeout_ms) { return call(timeout_ms, "", timeout_ms - 10); }
Step calls(int count, int timeout_ms = 1000) {
  return Step(Op::calls, 0, "", timeout_ms, 0, count);
}
Step stopped() { return Step(Op::stopped, 0, "", 5000); }
Step signalled(int timeout_ms, std::string line = "") {
  const int min_ms = line.empty() ? timeout_ms - 10 : 0;
  return Step(Op::signalled, 0, std::move(line), timeout_ms, min_ms);
}

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<std::string> lines;  // delivered, in order (all calls of the row)
  // Log records in order: each the start of a record's text, where "..." stands for any text.
  std::vector<std::string> warnings;
  size_t connections_after;  // served when the script ends
  bool any_order = false;    // several peers: lines compared as a set
};

std::vector<std::string> numbered(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tag + "-" + std::to_string(i));
  return out;
}

std::string frames_of(const std::vector<std::string>& bodies) {
  std::string out;
  for (const std::string& b : bodies) out += frame(b);
  return out;
}

std::vector<std::string> lines_of(const std::vector<std::string>& bodies) {
  std::vector<std::string> out;
  for (const std::string& b : bodies) out.push_back(line_of(b));
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::string one = frame(std::string(100, 'o'));

  out.push_back({"partial header: the wait stays bounded, the rest completes the frame",
                 {connect_peer(0), call(1000), send(0, one.substr(0, 30)), waits(200), stopped(),
                  send(0, one.substr(30)), call(1000, line_of(std::string(100, 'o')))},
                 {line_of(std::string(100, 'o'))},
                 {},
                 1});
  out.push_back(
      {"partial body: the wait stays bounded, the rest completes the frame",
       {connect_peer(0), call(1000), send(0, one.substr(0, 68 + 40)), waits(200), stopped(),
        send(0, one.substr(68 + 40)), call(1000, line_of(std::string(100, 'o')))},
       {line_of(std::string(100, 'o'))},
       {},
       1});

  {  // Three frames in pieces of 7 bytes, a short call after each piece.
    const std::vector<std::string> bodies = numbered("dribble", 3);
    const std::string bytes = frames_of(bodies);
    Case c{"stall then resume: frames in 7-byte pieces",
           {connect_peer(0), call(1000)},
           lines_of(bodies),
           {},
           1};
    for (size_t at = 0; at < bytes.size(); at += 7) {
      c.steps.push_back(send(0, bytes.substr(at, 7)));
      c.steps.push_back(calls(1, 5));
    }
    c.steps.push_back(calls(3, 20));  // what the last pieces completed
    out.push_back(c);
  }

  out.push_back({"stall past the silence limit: dropped with the warning, a new peer is heard",
                 {connect_peer(0), call(1000), send(0, one.substr(0, 30)), waits(1000), waits(1000),
                  call(qvam::kEvtFrameSilenceMillis, "", 900), connect_peer(1), call(1000),
                  send(1, frame("after")), call(1000, line_of("after"))},
                 {line_of("after")},
                 {"qvam_get_event() read evt_hdr failed"},
                 1});

  {
    const std::vector<std::string> bodies = numbered("buffered", 1000);
    out.push_back({"close with buffered events: every whole frame is delivered, then the drop",
                   {connect_peer(0), call(1000), send(0, frames_of(bodies) + one.substr(0, 50)),
                    close_peer(0), calls(1001)},
                   lines_of(bodies),
                   {"qvam_get_event() read evt_hdr failed"},
                   0});
  }
  {
    Case c{"four peers close with buffered events", {}, {}, {}, 0, true};
    for (int p = 0; p < 4; ++p) {
      c.steps.push_back(connect_peer(p));
      c.steps.push_back(call(1000));
    }
    for (int p = 0; p < 4; ++p) {
      const std::vector<std::string> bodies = numbered("peer" + std::to_string(p), 250);
      c.steps.push_back(send(p, frames_of(bodies)));
      c.steps.push_back(close_peer(p));
      for (const std::string& l : lines_of(bodies)) c.lines.push_back(l);
    }
    c.steps.push_back(calls(1004));
    out.push_back(c);
  }

  out.push_back({"idle second connection: the daemon's events still flow",
                 {connect_peer(0), call(1000), connect_peer(1), call(1000),
                  send(1, frames_of({"a", "b", "c"})), calls(3), waits(100)},
                 lines_of({"a", "b", "c"}),
                 {},
                 2});
  {
    // Six idle peers fill the backlog, four more are accepted as room is made, then the daemon:
    // at the limit it replaces an idle one.
    Case c{"idle connections beyond the limit: the daemon replaces an idle one",
           {},
           {},
           {},
           static_cast<size_t>(qvam::kEvtConnectionsMax)};
    for (int p = 0; p < 6; ++p) c.steps.push_back(connect_peer(p));
    c.steps.push_back(calls(6));
    for (int p = 6; p < 10; ++p) {
      c.steps.push_back(connect_peer(p));
      c.steps.push_back(call(1000));
    }
    c.steps.push_back(connect_peer(10));
    c.steps.push_back(call(1000));
    c.steps.push_back(send(10, frames_of({"x", "y"})));
    c.steps.push_back(call(1000, line_of("x")));
    c.steps.push_back(call(1000, line_of("y")));
    c.lines = lines_of({"x", "y"});
    out.push_back(c);
  }

  // Failures every 200 ms for 5.6 s: logged at once, then once with their count after 5 s.
  out.push_back(
      {"descriptors exhausted: each call waits out its time-out, the log rate-limited",
       {connect_peer(0), Step(Op::exhaust_fds), waits(300), waits(300), waits(2500), waits(2500),
        Step(Op::restore_fds), call(1000), send(0, frame("late")), call(1000, line_of("late"))},
       {line_of("late")},
       {"qvam_get_event() accept failed (error 24: ",
        "qvam_get_event() accept failed ... more times (error 24: "},
       1});

  out.push_back({"a signal during the wait: no log line, the wait goes on",
                 {connect_peer(0), call(1000), signalled(400), send(0, frame("sig")),
                  signalled(400, line_of("sig"))},
                 {line_of("sig")},
                 {},
                 1});

  const uint32_t too_long = qvam::kEvtBodyMax + 1;
  out.push_back(
      {"oversized announced body: refused at the header, nothing allocated",
       {connect_peer(0), call(1000), send(0, frame("", 64u << 20, true) + std::string(1000, 'z')),
        call(1000), connect_peer(1), call(1000), send(1, frame("", too_long, true)), call(1000)},
       {},
       {"qvam_get_event() read evt_body failed: data_len=67108864 exceeds the maximum of 4194304",
        "qvam_get_event() read evt_body failed: data_len=4194305 exceeds the maximum of 4194304"},
       0});
  out.push_back(
      {"the longest body is delivered",
       {connect_peer(0), call(1000), send_async(0, frame(std::string(qvam::kEvtBodyMax, 'L'))),
        call(5000, line_of(std::string(qvam::kEvtBodyMax, 'L')))},
       {line_of(std::string(qvam::kEvtBodyMax, 'L'))},
       {},
       1});
  return out;
}

// Whether `text` starts with `pattern`, where "..." in the pattern stands for any text.
bool matches(const std::string& text, const std::string& pattern) {
  size_t at = 0, from = 0;
  for (bool first = true;; first = false) {
    const size_t gap = pattern.find("...", from);
    const std::string piece = pattern.substr(from, gap == std::string::npos ? gap : gap - from);
    const size_t found =
        first ? (text.rfind(piece, 0) == 0 ? 0 : std::string::npos) : text.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
    if (gap == std::string::npos) return true;
    from = gap + 3;
  }
}

void on_signal(int) {}

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

class EventHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    qvam::fill_event_names();
    mkdir(kWorkdir, 0755);
    QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", kWorkdir);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: poll sees EINTR
    sigaction(SIGUSR1, &sa, &previous_);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    QvaCore::CDom::DestroyAgent();
  }
  struct sigaction previous_;
};

// Holds every free descriptor below a lowered limit, so that accept fails with EMFILE.
class FdExhaustion {
 public:
  void start() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    active_ = true;
  }
  void stop() {
    if (!active_) return;
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }
  ~FdExhaustion() { stop(); }

 private:
  struct rlimit saved_;
  std::vector<int> held_;
  bool active_ = false;
};

// A call that never comes back would hold the test until ctest's time-out: the watchdog names
// the row and the step instead, and ends the program.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          for (;;) {
            const size_t seen = progress_;
            if (done_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) return;
            if (progress_ == seen) {
              std::fprintf(stderr, "watchdog: \"%s\" stuck at step %zu for 30 s\n", what_, step_);
              std::_Exit(1);
            }
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  void at(const char* what, size_t step) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    step_ = step;
    ++progress_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  const char* what_ = "";
  size_t step_ = 0, progress_ = 0;
  std::thread thread_;
};

TEST_F(EventHostileTest, EveryCallIsBoundedAndNothingIsLostOrLeaked) {
  Watchdog watchdog;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const int fds_before = open_fd_count();
    const int listen_fd = qvam::create_event_socket("hostile");
    ASSERT_GE(listen_fd, 0);
    const std::string path = qvam::event_socket_path("hostile");
    int stop_pipe[2];
    ASSERT_EQ(pipe2(stop_pipe, O_CLOEXEC), 0);
    void* exit_channel = &stop_pipe[0];
    {
      LogCapture logs;
      std::vector<std::unique_ptr<Peer>> peers(12);
      std::vector<std::string> delivered;
      delivered.reserve(c.lines.size() + 16);
      FdExhaustion exhaustion;
      qvam_get_event(listen_fd, nullptr, 0);  // the channel's own state, made once
      const size_t heap_before = heap_in_use();

      int calls_made = 0;
      Clock::duration longest_beyond{};  // beyond a call's time-out
      auto timed_call = [&](const Step& s, void* channel) {
        const auto start = Clock::now();
        std::string line = qvam_get_event(listen_fd, channel, s.timeout_ms);
        const auto took = Clock::now() - start;
        ++calls_made;
        longest_beyond = std::max(longest_beyond, took - milliseconds(s.timeout_ms));
        EXPECT_LE(took, milliseconds(s.timeout_ms + kSlackMillis))
            << "a call of " << s.timeout_ms << " ms";
        EXPECT_GE(took, milliseconds(s.min_ms)) << "a call of " << s.timeout_ms << " ms";
        if (!line.empty()) delivered.push_back(line);
        return line;
      };
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        watchdog.at(c.what, i);
        switch (s.op) {
          case Op::connect:
            peers[s.peer] = std::make_unique<Peer>(path);
            break;
          case Op::send:
            peers[s.peer]->send(s.bytes);
            break;
          case Op::send_async:
            peers[s.peer]->send_async(s.bytes);
            break;
          case Op::close:
            peers[s.peer]->close();
            break;
          case Op::call:
            EXPECT_EQ(timed_call(s, nullptr).substr(0, 80), s.bytes.substr(0, 80));
            break;
          case Op::calls:
            for (int k = 0; k < s.count; ++k) timed_call(s, nullptr);
            break;
          case Op::stopped: {
            ASSERT_EQ(write(stop_pipe[1], "x", 1), 1);
            const auto start = Clock::now();
            EXPECT_EQ(qvam_get_event(listen_fd, exit_channel, s.timeout_ms), "");
            EXPECT_LE(Clock::now() - start, milliseconds(kSlackMillis)) << "not at once";
            char drain;
            ASSERT_EQ(read(stop_pipe[0], &drain, 1), 1);
            break;
          }
          case Op::signalled: {
            std::atomic<bool> done{false};
            std::string line;
            std::thread reader([&] {
              line = timed_call(s, nullptr);
              done = true;
            });
            while (!done) {
              pthread_kill(reader.native_handle(), SIGUSR1);
              std::this_thread::sleep_for(milliseconds(5));
            }
            reader.join();
            EXPECT_EQ(line, s.bytes);
            break;
          }
          case Op::exhaust_fds:
            exhaustion.start();
            break;
          case Op::restore_fds:
            exhaustion.stop();
            break;
        }
      }
      {
        std::vector<std::string> expected = c.lines;
        if (c.any_order) {
          std::sort(delivered.begin(), delivered.end());
          std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(delivered.size(), expected.size());
        EXPECT_TRUE(delivered == expected) << "the lines delivered differ";
      }
      EXPECT_EQ(qvam::event_connections(listen_fd).size(), c.connections_after);

      std::vector<std::string> texts;
      for (const LoggedLine& r : logs.records()) texts.push_back(r.text);
      ASSERT_EQ(texts.size(), c.warnings.size()) << (texts.empty() ? "" : texts[0]);
      for (size_t k = 0; k < texts.size(); ++k) {
        EXPECT_TRUE(matches(texts[k], c.warnings[k])) << texts[k];
      }

      // The peers go; their connections are dropped; what they held is given back.
      for (auto& p : peers) p.reset();
      for (int k = 0; k < 40 && qvam::event_connection(listen_fd) >= 0; ++k) {
        qvam_get_event(listen_fd, nullptr, 1000);
      }
      EXPECT_EQ(qvam::event_connection(listen_fd), -1);
      std::vector<std::string>().swap(delivered);
      const size_t heap_after = heap_in_use();
      EXPECT_LT(heap_after, heap_before + (64u << 10))
          << "heap grew by " << heap_after - heap_before;
      std::printf(
          "[ row      ] %s: %d calls, %zu lines, longest call %+.1f ms past its time-out, "
          "heap %+ld B after\n",
          c.what, calls_made, c.lines.size(),
          std::chrono::duration<double, std::milli>(longest_beyond).count(),
          static_cast<long>(heap_after) - static_cast<long>(heap_before));
    }
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    close(listen_fd);
    EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor leaked";
  }
}

}  // namespace
