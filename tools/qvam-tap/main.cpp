// qvam-tap: a capture proxy for the plug-in's Unix sockets. It listens on one path, relays every
// connection to another path and prints what passes as hex dumps. Put it between the plug-in and
// the daemon's command socket, or between the daemon and the plug-in's event socket, to see the
// exact bytes of requests, replies and events.
//
//   qvam-tap --listen PATH --to PATH [--frames command|event|none] [--out FILE]
//
// With --frames command (the default) each request (68-byte header and its data_len body bytes)
// and each reply (12-byte header and its body) is printed as soon as it is complete; with
// --frames event each event (68-byte header and body) that the connecting side sends; with
// --frames none each direction of a connection is printed whole when the connection ends:
//   == connection N -> request, 80 bytes      (from the side that connected to PATH)
//   00000000  01 00 00 00 ...  |....|
//   == connection N <- reply, 12 bytes        (from the side at --to)
// Each connection is announced ("== connection N opened") when it is accepted and ends with
// "== connection N closed"; bytes left over then are printed as "incomplete".

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool_options.h"

namespace {

std::mutex out_lock;
FILE* out = stdout;
std::atomic<int> next_connection{1};
int stop_pipe[2] = {-1, -1};

void on_signal(int) { (void)!write(stop_pipe[1], "x", 1); }

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

int connect_to(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class Frames { command, event, none };
Frames frames = Frames::command;

void dump(int connection, const char* arrow, const char* what, const std::string& bytes) {
  std::fprintf(out, "== connection %d %s %s, %zu bytes\n", connection, arrow, what, bytes.size());
  bool skipping = false;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    // Rows equal to the one before are shown as one "*", as hexdump -C does.
    const bool last = row + 16 >= bytes.size();
    if (row > 0 && !last && bytes.compare(row, 16, bytes, row - 16, 16) == 0) {
      if (!skipping) std::fputs("*\n", out);
      skipping = true;
      continue;
    }
    skipping = false;
    std::fprintf(out, "%08zx ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i % 8 == 0) std::fputc(' ', out);
      if (i < bytes.size()) {
        std::fprintf(out, "%02x ", static_cast<unsigned char>(bytes[i]));
      } else {
        std::fputs("   ", out);
      }
    }
    std::fputs(" |", out);
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      std::fputc(c >= 0x20 && c < 0x7f ? c : '.', out);
    }
    std::fputs("|\n", out);
  }
  std::fflush(out);
}

uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Size of the first whole frame in `pending` (0 while it is not complete) for bytes that travel
// from the connecting side (`forward`) or back.
size_t frame_size(const std::string& pending, bool forward) {
  if (frames == Frames::none || (frames == Frames::event && !forward)) return 0;
  const size_t head = forward ? 68 : 12;
  if (pending.size() < head) return 0;
  const uint32_t raw = u32_at(pending, forward ? 60 : 8);
  // A reply's length is signed: zero or less means no body.
  const size_t body = forward ? raw : (static_cast<int32_t>(raw) > 0 ? raw : 0);
  return pending.size() >= head + body ? head + body : 0;
}

const char* frame_name(bool forward) {
  if (frames == Frames::event) return "event";
  return forward ? "request" : "reply";
}

// Relays until both directions have ended, printing the frames as they complete. The number is
// the connection's place in the order of accepting (the threads may announce them in another).
void relay(int client, std::string upstream_path, int number) {
  {
    std::lock_guard<std::mutex> lock(out_lock);
    std::fprintf(out, "== connection %d opened\n", number);
    std::fflush(out);
  }
  const int server = connect_to(upstream_path);
  if (server < 0) {
    std::lock_guard<std::mutex> lock(out_lock);
    std::fprintf(out, "== connection %d: %s refused: %s\n", number, upstream_path.c_str(),
                 strerror(errno));
    std::fflush(out);
    close(client);
    return;
  }
  int fds[2] = {client, server};
  bool open[2] = {true, true};
  std::string pending[2];
  char buffer[65536];
  while (open[0] || open[1]) {
    pollfd entries[2];
    nfds_t count = 0;
    int which[2];
    for (int side = 0; side < 2; ++side) {
      if (!open[side]) continue;
      entries[count] = {fds[side], POLLIN, 0};
      which[count++] = side;
    }
    if (poll(entries, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (entries[k].revents == 0) continue;
      const int side = which[k];
      const ssize_t n = read(fds[side], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[side] = false;
        shutdown(fds[1 - side], SHUT_WR);  // pass the end of the stream on
        continue;
      }
      pending[side].append(buffer, static_cast<size_t>(n));
      // Print before passing the bytes on, so that a frame is in the dump before its answer.
      const bool forward = side == 0;
      for (size_t size; (size = frame_size(pending[side], forward)) > 0;) {
        std::lock_guard<std::mutex> lock(out_lock);
        dump(number, forward ? "->" : "<-", frame_name(forward), pending[side].substr(0, size));
        pending[side].erase(0, size);
      }
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w = send(fds[1 - side], buffer + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
  }
  close(server);
  close(client);
  std::lock_guard<std::mutex> lock(out_lock);
  for (int side = 0; side < 2; ++side) {
    if (pending[side].empty()) continue;
    const bool whole = frames == Frames::none || (frames == Frames::event && side == 1);
    dump(number, side == 0 ? "->" : "<-", whole ? "all" : "incomplete", pending[side]);
  }
  std::fprintf(out, "== connection %d closed\n", number);
  std::fflush(out);
}

const tool::Program kProgram = {
    "qvam-tap",
    {"--listen PATH --to PATH [--frames command|event|none] [--out FILE]"},
    "A capture proxy: listens on one Unix socket path, relays every connection to another\n"
    "and prints what passes as hex dumps, frame by frame (command: requests and replies;\n"
    "event: events; none: each direction whole when the connection ends).",
    {{"listen", "PATH", "the path to listen on (required)"},
     {"to", "PATH", "the path each connection is relayed to (required)"},
     {"frames", "KIND", "command (default), event or none: how the bytes are cut into frames"},
     {"out", "FILE", "write the dumps to FILE instead of standard output"}},
    "Exit status: 0 when stopped by SIGTERM or SIGINT, 1 when it cannot listen or write,\n"
    "2 on a usage error.",
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen_path, to_path, out_path;
  const std::vector<std::string> operands =
      tool::parse(kProgram, argc, argv, [&](const std::string& option, const char* value) {
        if (option == "listen") {
          listen_path = value;
        } else if (option == "to") {
          to_path = value;
        } else if (option == "frames") {
          const std::string kind = tool::choice(option, value, {"command", "event", "none"});
          frames = kind == "command" ? Frames::command
                   : kind == "event" ? Frames::event
                                     : Frames::none;
        } else if (option == "out") {
          out_path = value;
        }
      });
  if (!operands.empty()) tool::usage_error(kProgram, "unexpected argument " + operands[0]);
  if (listen_path.empty() || to_path.empty()) {
    tool::usage_error(kProgram, "--listen and --to are both required");
  }
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "qvam-tap: cannot write %s: %s\n", out_path.c_str(), strerror(errno));
      return 1;
    }
  }

  sockaddr_un addr;
  if (!make_address(listen_path, &addr)) {
    tool::usage_error(kProgram, "--listen path too long: " + listen_path);
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(listen_path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    std::fprintf(stderr, "qvam-tap: cannot listen on %s: %s\n", listen_path.c_str(),
                 strerror(errno));
    return 1;
  }
  chmod(listen_path.c_str(), 0777);
  if (pipe(stop_pipe) != 0) return 1;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::fprintf(stderr, "qvam-tap listening on %s, relaying to %s\n", listen_path.c_str(),
               to_path.c_str());

  for (;;) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[1].revents != 0) break;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) std::thread(relay, client, to_path, next_connection++).detach();
  }
  close(listener);
  unlink(listen_path.c_str());
  // Connections still open are not waited for: the dump covers those that ended.
  std::lock_guard<std::mutex> lock(out_lock);
  std::fflush(out);
  return 0;
}
