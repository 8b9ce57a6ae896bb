// Start-up and the event channel: init runs the plug-in's start-up entry point once; the event
// waits create the event socket through it and print the event lines the daemon sends.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;

namespace {

using Clock = std::chrono::steady_clock;

// Read end in [0], write end in [1], both -1 until catch_stop_signals has run. The pair is global
// because a signal handler gets no argument through which it could be handed over.
int stop_pipe[2] = {-1, -1};

// Only write is called, since it is one of the few functions allowed in a signal handler. Its
// result can be ignored: it fails on a full pipe, and then unread bytes already announce the stop.
void on_stop(int) { (void)!write(stop_pipe[1], "x", 1); }

// SIGINT and SIGTERM make the stop pipe readable, which ends a wait of qvam_get_event.
bool catch_stop_signals() {
  // The pipe has to exist before the handlers are installed, as on_stop writes to it. O_NONBLOCK
  // keeps the handler from hanging on a full pipe and lets stop_requested return at once on an
  // empty one.
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The zeroed flags leave out SA_RESTART, so a blocking call that a signal interrupts may return
  // early instead of being resumed.
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

// Takes one byte out of the pipe, so each signal is reported once and the caller must act on the
// first true. An empty pipe makes the non-blocking read return -1, which counts as no request.
bool stop_requested() {
  char c;
  return read(stop_pipe[0], &c, 1) == 1;
}

// The path of the socket: without an agent object, qvam_init binds "event_socket_" and the name
// in the current directory. (The descriptor's own address names the private directory the
// socket was made in before it was renamed into place, gone by now.)
std::string socket_path(const char* name) {
  return std::string("event_socket_") + (name != nullptr ? name : "am");
}

// "[--name NAME]" and, where a command takes one, a time-out in milliseconds.
struct WaitArgs {
  // Points into the Args the command was given and owns nothing, so it must not outlive them.
  const char* name = nullptr;  // null: qvam_init's default "am"
  long long timeout_ms = 5000;
};

// The option and the time-out may come in either order: "--name x 200" and "200 --name x" both
// give name x and 200 ms. A second number is refused, as is the first when takes_timeout is false;
// a repeated --name replaces the earlier one.
WaitArgs wait_args(const Args& a, bool takes_timeout) {
  WaitArgs out;
  bool timeout_seen = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--name") {
      if (i + 1 >= a.size()) throw ctl::UsageError("--name takes a NAME");
      // Stepping i here skips NAME, which would otherwise be looked at again as a time-out on the
      // next pass.
      out.name = a[++i].c_str();
    } else if (takes_timeout && !timeout_seen) {
      // The upper bound INT_MAX is what lets wait_for_event cast the remaining time to int without
      // loss.
      out.timeout_ms = ctl::signed_arg(a, i, "MS", 0, INT_MAX);
      timeout_seen = true;
    } else {
      throw ctl::UsageError("unexpected argument \"" + a[i] + "\"");
    }
  }
  return out;
}

// The event socket of qvam_init, closed and its file removed when it goes.
class EventSocket {
 public:
  explicit EventSocket(const char* name) : fd_(qvam_init(name)) {
    if (fd_ >= 0) path_ = socket_path(name);
  }
  ~EventSocket() {
    if (fd_ < 0) return;
    close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The first name is for the plain output, the second is the key used with --json.
const ctl::Name kSocketName = {"event socket", "eventSocket"};

// One event line within `timeout_ms` (an accepted connection takes a wait of its own), or an
// empty text after the time-out or a stop signal.
std::string wait_for_event(const EventSocket& socket, long long timeout_ms,
                           std::string (*wait)(int fd, void* channel, int timeout)) {
  int exit_fd = stop_pipe[0];
  // The deadline is fixed once, on a clock that does not jump with the system time, so repeated
  // waits share one time-out instead of each starting a new one.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // If MS is 5000 and an accepted connection ends the first wait after 1200 ms with no line, the
    // next pass has 3800 ms left.
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const std::string line = wait(socket.fd(), &exit_fd, static_cast<int>(left > 0 ? left : 0));
    // A line wins over a stop signal that came with it. Since left was measured before the wait, a
    // wait_event call that runs out its 5000 ms is followed by one more with time-out 0, which
    // picks up a last-moment event, and then the loop ends.
    if (!line.empty() || left <= 0 || stop_requested()) return line;
  }
}

// Gives qvam_get_event the same signature as wait_ac_event, so that wait_for_event can take either
// as a function pointer.
std::string wait_event(int fd, void* channel, int timeout) {
  return qvam_get_event(fd, channel, timeout);
}
// Each wait of qvam_get_ac_event lasts up to 5 s, whatever is left of the time-out.
std::string wait_ac_event(int fd, void* channel, int) { return qvam_get_ac_event(fd, channel); }

int run_init(const Args& a) {
  const WaitArgs args = wait_args(a, false);
  // This comes before the time-out is printed because qvam_init is what loads
  // timeoutQvamCommandChannel. The socket lasts until this function returns, and its file goes
  // with it.
  const EventSocket socket(args.name);
  ctl::field("timeout", timeoutQvamCommandChannel);
  if (socket.fd() < 0) return ctl::fail("the event socket could not be created");
  ctl::field(kSocketName, socket.path());
  return 0;
}

int run_event_wait(const Args& a, std::string (*wait)(int, void*, int)) {
  const WaitArgs args = wait_args(a, wait == wait_event);
  if (!catch_stop_signals()) return ctl::fail(std::strerror(errno));
  const EventSocket socket(args.name);
  if (socket.fd() < 0) return ctl::fail("the event socket could not be created");
  const long long ms = wait == wait_event ? args.timeout_ms : 5000;
  ctl::waiting("an event",
               "up to " + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s");
  return ctl::print_text(wait_for_event(socket, args.timeout_ms, wait), "event");
}

int run_events(const Args& a) {
  const WaitArgs args = wait_args(a, false);
  if (!catch_stop_signals()) return ctl::fail(std::strerror(errno));
  const EventSocket socket(args.name);
  if (socket.fd() < 0) return ctl::fail("the event socket could not be created");
  ctl::field(kSocketName, socket.path());
  ctl::end_record();
  ctl::waiting("");  // the events printed as they come tell how it goes
  int exit_fd = stop_pipe[0];
  for (;;) {
    const std::string line = qvam_get_event(socket.fd(), &exit_fd, 5000);
    if (!line.empty()) {
      ctl::value("event", line);
      ctl::end_record();
      continue;
    }
    if (stop_requested()) break;  // not a time-out or an accept
  }
  return ctl::print_nothing();
}

}  // namespace

// The text opens with a space because it is joined as a string literal to the sentence before it
// in each command's help.
#define CTL_SOCKET_PATH                                                                     \
  " The event socket is the plug-in work directory (the current directory without an "      \
  "agent) + \"event_socket_\" + NAME (default am); it is removed when qvamctl ends. Start " \
  "qv_am_sim --events PATH to have the daemon send events there."

CTL_COMMAND("init", "qvam_init", "[--name NAME]",
            "run the plug-in's start-up: name tables, command time-out, event socket", 0,
            "No request: qvam_init reads the command time-out from amgblcfg.xml and creates the "
            "listening event socket." CTL_SOCKET_PATH,
            "timeout (seconds) and event socket (JSON: eventSocket); an error line and exit "
            "status 1 when the socket could not be created.",
            0, 2, run_init);
CTL_COMMAND("events", "qvam_init, qvam_get_event", "[--name NAME]",
            "print every event the daemon sends, as it comes", 0,
            "No request: creates the event socket (qvam_init) and reads events from it until "
            "SIGINT or SIGTERM." CTL_SOCKET_PATH,
            "event socket PATH, then each event line (uuid, type prefix, body) as it comes. With "
            "--json one object per line: {\"eventSocket\":PATH}, then {\"event\":LINE} for each.",
            0, 2, run_events);
CTL_COMMAND("get_event", "qvam_init, qvam_get_event", "[--name NAME] [MS]",
            "wait for one event and print it", 0,
            "No request: creates the event socket (qvam_init) and waits up to MS milliseconds "
            "(default 5000, the wait of the Lua entry) for one event line." CTL_SOCKET_PATH,
            "The event line (JSON: event); \"(empty)\" and exit status 1 when none came in time.",
            0, 3, [](const Args& a) { return run_event_wait(a, wait_event); });
CTL_COMMAND("get_ac_event", "qvam_init, qvam_get_ac_event", "[--name NAME]",
            "wait for one event and print it (5 s)", 0,
            "No request: creates the event socket (qvam_init) and waits for one event line with "
            "qvam_get_ac_event, whose wait is 5000 ms." CTL_SOCKET_PATH,
            "The event line (JSON: event); \"(empty)\" and exit status 1 when none came in time.",
            0, 2, [](const Args& a) { return run_event_wait(a, wait_ac_event); });
CTL_COMMAND("get_sensor_event", "qvam_get_sensor_event", "", "sensor events: none on this platform",
            0, "Nothing is sent or read: the text is empty at once.",
            "\"(empty)\" (JSON: event) and exit status 1.", 0, 0, [](const Args&) {
              return ctl::print_text(qvam_get_sensor_event(-1, nullptr), "event");
            });
CTL_COMMAND("get_dc_event", "qvam_get_dc_event", "", "device-control events: none on this platform",
            0, "Nothing is sent or read: the text is empty at once.",
            "\"(empty)\" (JSON: event) and exit status 1.", 0, 0,
            [](const Args&) { return ctl::print_text(qvam_get_dc_event(-1, nullptr), "event"); });
