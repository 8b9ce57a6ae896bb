// qv_am_sim: a reference daemon that speaks the command channel of qv_am. It listens on the command
// socket, answers each request with a plausible status and body, logs every request on standard
// output and exits cleanly on SIGTERM or SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qvam/catalogue.h"
#include "qvam/link.h"
#include "sim.h"
#include "tap.h"
#include "tool_options.h"

namespace sim {

namespace {

// Accepts connections on a Unix socket and gives each one a detached thread, where serve() reads a
// single request, finds its handler by code, sends the reply and closes. Handlers come from a
// table that register_command() fills and that the threads read without a lock, so registration
// has to be over before main() starts accepting. A pipe written by the signal handler ends the
// accept loop and releases stalled threads. An atomic count of open connections lets main() wait
// for the threads, which nobody joins, before it prints the totals.
std::map<int, Command>& table() {
  static std::map<int, Command> commands;
  return commands;
}

// Held for one whole line in log_line(), so that lines from different connection threads do not
// mix.
std::mutex log_mutex;

// --fault: how the daemon misbehaves once it has read a request.
enum class Fault { none, drop, stall, garbage };
// Set while main() parses the options and only read afterwards, which is why the connection
// threads need no lock for it.
Fault fault = Fault::none;

// --quiet: no line per request (for load runs). Either way the daemon counts the requests and
// their distinct sequence numbers and reports both when it stops.
bool quiet = false;
// Guards the two tallies below, which connection threads update at the same time.
std::mutex tally_mutex;
// A set, so a repeated sequence number counts once: requests 7, 7 and 8 end as "3 requests, 2
// distinct sequence numbers".
std::unordered_set<uint32_t> seqs_seen;
// Requests cut short by --fault or by an incomplete body return from serve() earlier and are not
// counted.
uint64_t requests_served = 0;
// The byte written on a stop signal is never read back, so the read end stays readable and wakes
// the accept loop as well as every stalled thread.
int stop_pipe[2] = {-1, -1};
// Raised by main() before a thread starts and lowered on every way out of serve(); a new early
// return there must lower it too, or shutdown waits its full time.
std::atomic<int> active_connections{0};

std::atomic<int> exit_status{0};

// Does nothing but write(), which is allowed in a signal handler; locking or logging here could
// deadlock with the thread it interrupts.
void on_signal(int) { (void)!write(stop_pipe[1], "x", 1); }

// Reads exactly `len` bytes, giving up after `timeout_ms` of silence.
bool read_exact(int fd, char* data, size_t len, int timeout_ms) {
  // The time-out starts anew with each poll(), so it bounds the silence between two pieces and not
  // the whole read. End of file before `len` bytes counts as failure, and a `len` of 0 succeeds at
  // once.
  size_t done = 0;
  while (done < len) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a client that has hung
// up into a false result instead of a SIGPIPE.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The command headers, coded here from their layout rather than with the plug-in's own codec, so
// that a fault of either shows against the other.
constexpr size_t kRequestHeaderSize =
    68;  // version 0, seq 4, code 8, uuid 12, data_len 60, flags 64

QvAmRqHdr parse_request_header(const char* p) {
  QvAmRqHdr hdr{};
  std::memcpy(&hdr.version, p + 0, 4);
  std::memcpy(&hdr.seq, p + 4, 4);
  std::memcpy(&hdr.code, p + 8, 4);
  std::memcpy(hdr.uuid, p + 12, 48);
  std::memcpy(&hdr.data_len, p + 60, 4);
  std::memcpy(&hdr.flags, p + 64, 4);
  return hdr;
}

// seq 0, status 4, data_len 8.
std::string reply_header(uint32_t seq, int32_t status, int32_t data_len) {
  char out[12];
  std::memcpy(out + 0, &seq, 4);
  std::memcpy(out + 4, &status, 4);
  std::memcpy(out + 8, &data_len, 4);
  return std::string(out, sizeof out);
}

// Keeps a request body on one log line: bytes outside printable ASCII become dots, and a body of
// 100 bytes shows its first 60 and then "...".
std::string printable(const std::string& text, size_t limit = 60) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
  }
  if (text.size() > limit) out += "...";
  return out;
}

void serve(int fd) {
  Request request;
  char hdr[kRequestHeaderSize];
  if (!read_exact(fd, hdr, sizeof hdr, 5000)) {  // a reachability probe sends nothing
    close(fd);
    active_connections--;
    return;
  }
  request.hdr = parse_request_header(hdr);
  request.uuid.assign(request.hdr.uuid, strnlen(request.hdr.uuid, sizeof request.hdr.uuid));
  request.body.resize(request.hdr.data_len);
  if (!request.body.empty() && !read_exact(fd, request.body.data(), request.body.size(), 5000)) {
    log_line("incomplete request body, connection dropped");
    close(fd);
    active_connections--;
    return;
  }
  if (replay::active()) {
    replay::answer(fd, request, std::string(hdr, sizeof hdr) + request.body);
    active_connections--;
    return;
  }

  if (fault == Fault::drop || fault == Fault::stall) {
    log_line(std::string("fault: ") + (fault == Fault::drop ? "dropped" : "stalled on") +
             " request seq=" + std::to_string(request.hdr.seq) +
             " code=" + std::to_string(request.hdr.code));
    if (fault == Fault::stall) {
      pollfd p = {stop_pipe[0], POLLIN, 0};
      poll(&p, 1, -1);  // until the daemon stops
    }
    close(fd);
    active_connections--;
    return;
  }
  if (fault == Fault::garbage) {
    std::string junk = "\x13\x37garbage, not a reply header";
    log_line("fault: garbage for request seq=" + std::to_string(request.hdr.seq));
    write_all(fd, junk);
    close(fd);
    active_connections--;
    return;
  }

  Reply reply;
  const int code = request.hdr.code;
  if (code < qvam::kFirstCode || code > qvam::kLastCode) {
    reply.status = -1;
  } else if (const Command* command = find_command(code)) {
    reply = command->handler(request);
  }

  count_request(request.hdr.seq);
  log_request(request, "status=" + std::to_string(reply.status) +
                           " len=" + std::to_string(reply.body.size()));

  write_all(fd,
            reply_header(request.hdr.seq, reply.status, static_cast<int32_t>(reply.body.size())) +
                reply.body);
  close(fd);
  if (after_reply) after_reply(request);
  active_connections--;
}

// Creates the parents only: "/a/b/c.sock" gives "/a" and "/a/b". The search starts at 1 to pass
// over the root slash. Results of mkdir() are ignored because existing directories are normal; a
// real failure shows up in bind().
void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// The table of answers, after the options in the help.
void print_answers(FILE* out) {
  std::fprintf(out, "\nAnswers:\n");
  for (int code = qvam::kFirstCode; code <= qvam::kLastCode; ++code) {
    const Command* command = find_command(code);
    char lead[64];
    std::snprintf(lead, sizeof lead, "  %2d %-26s ", code, qvam::rq_name(code));
    tool::print_wrapped(out, lead, command ? command->answer : "status 0, no body", 32);
  }
}

}  // namespace

// Null means no hook. Connection threads call it without a lock, so it may run several times at
// once.
void (*after_reply)(const Request& request) = nullptr;

// A second registration of the same code replaces the first. The constant result lets the call
// serve as an initialiser.
bool register_command(const Command& command) {
  table()[command.code] = command;
  return true;
}

// The pointer stays valid because map nodes do not move and nothing erases them.
const Command* find_command(int code) {
  auto it = table().find(code);
  return it == table().end() ? nullptr : &it->second;
}

std::vector<Command> commands() {
  std::vector<Command> out;
  for (const auto& entry : table()) out.push_back(entry.second);
  return out;
}

void log_request(const Request& request, const std::string& answer) {
  if (quiet) return;
  const int code = request.hdr.code;
  // The IM migration key never reaches the log, as it never reaches the plug-in's traces.
  std::string body = request.body;
  if (code == QvAmRqHdr::im_migrate_baseline) tap::mask(&body, tap::body_key_range(body));
  char line[512];
  std::snprintf(line, sizeof line, "request seq=%u code=%d name=%s uuid=%s len=%u -> %s%s%s",
                request.hdr.seq, code, qvam::rq_name(code),
                request.uuid.empty() ? "global" : request.uuid.c_str(), request.hdr.data_len,
                answer.c_str(), body.empty() ? "" : " body=", printable(body).c_str());
  log_line(line);
}

void count_request(uint32_t seq) {
  std::lock_guard<std::mutex> lock(tally_mutex);
  ++requests_served;
  seqs_seen.insert(seq);
}

void stop(int status) {
  int seen = exit_status.load();
  while (seen < status && !exit_status.compare_exchange_weak(seen, status)) {
  }
  on_signal(0);
}

// Flushes after each line so that a reader on a pipe sees it at once.
void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace sim

// Options of other parts of the daemon (events, faults) are read by their own files.
bool sim_event_option(const std::string& option, const char* value);
void sim_start_options();

int main(int argc, char** argv) {
  qvam::fill_request_names();
  const std::string default_path(qvam::command_socket_path().utf8_str());
  const tool::Program program(
      "qv_am_sim",
      {"[--socket PATH] [--quiet] [--fault drop|stall|garbage] [--events PATH] [--flood N] "
       "[--body-size B] [--event-fault F]",
       "--replay FILE [--socket PATH] [--quiet] [--events PATH]"},
      "A reference daemon for the qvsp plug-in. It listens on the command socket\n"
      "(default: the path the plug-in uses, " +
          default_path + "),\nanswers every request code " + std::to_string(qvam::kFirstCode) +
          " to " + std::to_string(qvam::kLastCode) +
          ", logs each request on standard output as\n"
          "  request seq=S code=C name=N uuid=U len=L -> status=S len=L\n"
          "and exits cleanly on SIGTERM. Codes outside " +
          std::to_string(qvam::kFirstCode) + ".." + std::to_string(qvam::kLastCode) +
          " get status -1.\n\n"
          "With --replay it answers as the daemon of a capture did (qvam-tap --pcap FILE):\n"
          "each request must be the next one of the capture, apart from its sequence\n"
          "number and masked bytes, and gets the captured reply; the captured events\n"
          "follow at their times. The first request that differs, or one too many,\n"
          "ends it with a report on standard error.",
      {{"socket", "PATH", "listen on PATH instead of the plug-in's path"},
       {"quiet", nullptr, "no line per request; the totals still come when it stops"},
       {"fault", "F",
        "drop: read each request, then close without a reply; stall: read each "
        "request and never answer (until stopped); garbage: answer each request "
        "with bytes that are no reply"},
       {"events", "PATH",
        "connect to a plug-in's event socket and send the events that follow "
        "commands (a queued scan ends with its results, an inventory build "
        "reports progress, integrity scans complete)"},
       {"flood", "N", "with --events: send N events of type 2 as fast as possible"},
       {"body-size", "B", "body bytes of each flood event (default 200)"},
       {"event-fault", "F",
        "break the event side: cut (a frame shorter than announced), type "
        "(type 6), uuid (a uuid with the global flag), close (hang up after "
        "every event)"},
       {"replay", "FILE",
        "answer as the capture FILE says; --fault, --flood, --body-size and "
        "--event-fault cannot go with it"}},
      "Exit status: 0 when stopped by SIGTERM or SIGINT, 1 when it cannot listen,\n"
      "2 on a usage error. With --replay: 1 also when a request differs from the\n"
      "capture, when one more comes than it holds, or when captured requests have\n"
      "not come by the time it is stopped, and when FILE cannot be read.",
      false, sim::print_answers);
  std::string path;
  std::string replay_file;
  std::string events_path;
  std::string changes_replies;  // the first option given that would change the replies
  const std::vector<std::string> operands =
      tool::parse(program, argc, argv, [&](const std::string& option, const char* value) {
        if (changes_replies.empty() && (option == "fault" || option == "flood" ||
                                        option == "body-size" || option == "event-fault")) {
          changes_replies = option;
        }
        if (option == "socket") {
          path = value;
        } else if (option == "replay") {
          replay_file = value;
        } else if (option == "quiet") {
          sim::quiet = true;
        } else if (option == "fault") {
          const std::string mode = tool::choice(option, value, {"drop", "stall", "garbage"});
          sim::fault = mode == "drop"    ? sim::Fault::drop
                       : mode == "stall" ? sim::Fault::stall
                                         : sim::Fault::garbage;
        } else {
          if (option == "events") events_path = value;
          sim_event_option(option, value);
        }
      });
  if (!operands.empty()) tool::usage_error(program, "unexpected argument " + operands[0]);
  if (!replay_file.empty() && !changes_replies.empty()) {
    tool::usage_error(program, "--" + changes_replies +
                                   " cannot go with --replay, which answers as the capture did");
  }
  if (!replay_file.empty() && !sim::replay::load(replay_file)) return 1;
  if (path.empty()) path = default_path;

  if (pipe2(sim::stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa = {};
  sa.sa_handler = sim::on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::make_dirs(path);
  unlink(path.c_str());
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "qv_am_sim: socket path too long: %s\n", path.c_str());
    return 1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 128) != 0) {
    std::fprintf(stderr, "qv_am_sim: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  sim::log_line("qv_am_sim listening on " + path);
  if (sim::replay::active()) {
    sim::replay::start(events_path);
  } else {
    sim_start_options();
  }

  for (;;) {
    struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {sim::stop_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sim::active_connections++;
    std::thread(sim::serve, fd).detach();
  }
  close(listen_fd);
  unlink(path.c_str());
  // Let connections in flight finish their reply.
  for (int i = 0; i < 100 && sim::active_connections.load() > 0; ++i) usleep(50000);
  int status = sim::exit_status.load();
  if (sim::replay::active()) status = std::max(status, sim::replay::finish());
  sim::log_line("qv_am_sim stopped: " + std::to_string(sim::requests_served) + " requests, " +
                std::to_string(sim::seqs_seen.size()) + " distinct sequence numbers");
  return status;
}
