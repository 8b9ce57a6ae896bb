// qvam-tap: a capture proxy for the plug-in's Unix sockets. It listens on one path, relays every
// connection to another path and prints what passes as hex dumps; with a second pair of paths it
// relays the event socket as well, so that one run holds the whole conversation. Put it between
// the plug-in and the daemon's command socket, or between the daemon and the plug-in's event
// socket, or both, to see the exact bytes of requests, replies and events.
//
//   qvam-tap --listen PATH --to PATH [--frames command|event|none]
//            [--event-listen PATH --event-to PATH] [--out FILE] [--pcap FILE] [--unmasked]
//   qvam-tap --pcap-from DUMP --pcap FILE [--unmasked]
//   qvam-tap --pcap-print FILE
//
// With --frames command (the default) each request (68-byte header and its data_len body bytes)
// and each reply (12-byte header and its body) is printed as soon as it is complete; with
// --frames event each event (68-byte header and body) that the connecting side sends; with
// --frames none each direction of a connection is printed whole when the connection ends:
//   == connection N -> request, 80 bytes      (from the side that connected to PATH)
//   00000000  01 00 00 00 ...  |....|
//   == connection N <- reply, 12 bytes        (from the side at --to)
// Each connection is announced ("== connection N opened", "... opened on the event socket" for
// the second pair) when it is accepted and ends with "== connection N closed"; bytes left over
// then are printed as "incomplete". The connections of both pairs are numbered in one sequence.
// --pcap writes the same as capture records (capture_file.h), with the pieces of a frame that
// came in several reads as fragments; the IM migration key is masked in both unless --unmasked.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "tap.h"
#include "tool_options.h"

namespace {

using capture::Kind;
using tap::Frames;
using tap::Range;

// A pair of paths: where the tap listens and where it relays to.
struct Pair {
  std::string listen, to;
  Frames frames = Frames::command;
  bool event_pair = false;  // the second pair, announced "on the event socket"
  capture::Socket socket() const {
    return event_pair || frames == Frames::event ? capture::Socket::event
                                                 : capture::Socket::command;
  }
  // The IM migration key travels in a request, from the side that connected to the command
  // socket.
  bool masks(bool forward) const { return forward && socket() == capture::Socket::command; }
};

// The text dump and the capture file, written under one lock so that both hold the records in
// one order.
std::mutex out_lock;
FILE* out = stdout;
capture::Writer pcap;
bool pcap_on = false;
std::string pcap_path;
bool unmasked = false;
bool stopping = false;  // main is leaving: nothing more is written
int stop_pipe[2] = {-1, -1};
// The first pair and the event socket's. Never freed: relay threads still running when main
// returns keep reading their pair.
Pair* const pairs = new Pair[2];

void on_signal(int) { (void)!write(stop_pipe[1], "x", 1); }

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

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

// The part of `key` (offsets in a frame) within the frame's bytes [from, to), as offsets from
// `from`.
Range cut(Range key, size_t from, size_t to) {
  const size_t start = std::max(key.offset, from), end = std::min(key.offset + key.length, to);
  if (key.length == 0 || start >= end) return {};
  return {start - from, end - start};
}

// One capture record; out_lock is held.
void record(const Pair& pair, int number, Kind kind, bool forward, std::string bytes, Range key,
            uint64_t time) {
  if (!pcap_on || stopping) return;
  capture::Record r;
  r.time_us = time;
  r.socket = pair.socket();
  r.direction = forward ? capture::Direction::from_connector : capture::Direction::from_acceptor;
  r.kind = kind;
  r.connection = static_cast<uint32_t>(number);
  r.mask_offset = static_cast<uint32_t>(key.offset);
  r.mask_length = static_cast<uint32_t>(key.length);
  r.bytes = std::move(bytes);
  tap::mask(&r.bytes, key);
  std::string error;
  if (!pcap.write(r, &error)) {
    std::fprintf(stderr, "qvam-tap: %s; the capture stops here\n", error.c_str());
    pcap_on = false;
  }
}

// A line of the text dump and its record; out_lock is held.
void dump(const Pair& pair, int number, Kind kind, bool forward, const char* what,
          const std::string& bytes, Range key, uint64_t time) {
  if (stopping) return;
  std::string shown = bytes;
  tap::mask(&shown, key);
  std::fprintf(out, "== connection %d %s %s, %zu bytes\n", number, forward ? "->" : "<-", what,
               shown.size());
  tap::hex_rows(out, shown);
  std::fflush(out);
  record(pair, number, kind, forward, bytes, key, time);
}

void announce(const Pair& pair, int number, Kind kind, const std::string& line, uint64_t time) {
  std::lock_guard<std::mutex> lock(out_lock);
  if (stopping) return;
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
  record(pair, number, kind, true, std::string(), {}, time);
}

const char* frame_name(const Pair& pair, bool forward) {
  if (pair.frames == Frames::event) return "event";
  return forward ? "request" : "reply";
}

// Relays until both directions have ended, printing the frames as they complete. The number is
// the connection's place in the order of accepting (the threads may announce them in another).
void relay(int client, const Pair* pair_ptr, int number, uint64_t accepted) {
  const Pair& pair = *pair_ptr;
  const std::string head = "== connection " + std::to_string(number);
  announce(pair, number, Kind::opened,
           head + (pair.event_pair ? " opened on the event socket" : " opened"), accepted);
  const int server = connect_to(pair.to);
  if (server < 0) {
    const std::string why = strerror(errno);
    announce(pair, number, Kind::closed, head + ": " + pair.to + " refused: " + why, now_us());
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
      const uint64_t time = now_us();
      const bool forward = side == 0;
      const bool masks = pair.masks(forward) && !unmasked;
      std::string& bytes = pending[side];
      // Bytes of a frame that began in an earlier read; the rest came in this one.
      size_t earlier = bytes.size();
      bytes.append(buffer, static_cast<size_t>(n));
      // Print before passing the bytes on, so that a frame is in the dump before its answer.
      {
        std::lock_guard<std::mutex> lock(out_lock);
        for (size_t size; (size = tap::frame_size(bytes, forward, pair.frames)) > 0;) {
          const std::string frame = bytes.substr(0, size);
          const Range key = masks ? tap::key_range(frame) : Range{};
          if (earlier > 0) {
            record(pair, number, Kind::fragment, forward, frame.substr(earlier),
                   cut(key, earlier, size), time);
          }
          dump(pair, number, Kind::frame, forward, frame_name(pair, forward), frame, key, time);
          bytes.erase(0, size);
          earlier = 0;
        }
        const bool framed =
            !(pair.frames == Frames::none || (pair.frames == Frames::event && !forward));
        if (framed && bytes.size() > earlier) {
          const Range key = masks ? tap::key_range(bytes) : Range{};
          record(pair, number, Kind::fragment, forward, bytes.substr(earlier),
                 cut(key, earlier, bytes.size()), time);
        }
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
  const uint64_t time = now_us();
  std::lock_guard<std::mutex> lock(out_lock);
  for (int side = 0; side < 2; ++side) {
    if (pending[side].empty()) continue;
    const bool forward = side == 0;
    const bool whole = pair.frames == Frames::none || (pair.frames == Frames::event && !forward);
    const Range key = pair.masks(forward) && !unmasked ? tap::key_range(pending[side]) : Range{};
    dump(pair, number, Kind::incomplete, forward, whole ? "all" : "incomplete", pending[side], key,
         time);
  }
  if (stopping) return;
  std::fprintf(out, "%s closed\n", head.c_str());
  std::fflush(out);
  record(pair, number, Kind::closed, true, std::string(), {}, time);
}

int listen_on(const Pair& pair) {
  sockaddr_un addr;
  if (!make_address(pair.listen, &addr)) return -2;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(pair.listen.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    std::fprintf(stderr, "qvam-tap: cannot listen on %s: %s\n", pair.listen.c_str(),
                 strerror(errno));
    return -1;
  }
  chmod(pair.listen.c_str(), 0777);
  return listener;
}

const tool::Program kProgram = {
    "qvam-tap",
    {"--listen PATH --to PATH [--frames command|event|none] [--event-listen PATH --event-to "
     "PATH] [--out FILE] [--pcap FILE] [--unmasked]",
     "--event-listen PATH --event-to PATH [--out FILE] [--pcap FILE] [--unmasked]",
     "--pcap-from DUMP --pcap FILE [--unmasked]", "--pcap-print FILE"},
    "A capture proxy: listens on one Unix socket path, relays every connection to another\n"
    "and prints what passes as hex dumps, frame by frame (command: requests and replies;\n"
    "event: events; none: each direction whole when the connection ends). A second pair,\n"
    "--event-listen and --event-to, relays the event socket in the same run (its bytes cut\n"
    "into events); the connections of both are numbered in one sequence.\n\n"
    "--pcap FILE writes every record to a pcapng capture as well (link type 147, a 24-byte\n"
    "pseudo-header before each payload): each connection opened and closed, each frame, the\n"
    "pieces of a frame that came in several reads as fragments, and bytes left over at the\n"
    "end, with the time they were read. The key of im_migrate_baseline is replaced by '*' in\n"
    "the dump and the capture unless --unmasked is given.\n\n"
    "--pcap-from turns a dump of qvam-tap into the same capture (1 ms apart from time 0)\n"
    "and exits; --pcap-print prints the records of a capture.",
    {{"listen", "PATH", "the path to listen on"},
     {"to", "PATH", "the path each connection on --listen is relayed to"},
     {"frames", "KIND",
      "command (default), event or none: how the bytes of --listen are cut into "
      "frames"},
     {"event-listen", "PATH", "a second path to listen on, for the event socket"},
     {"event-to", "PATH",
      "the path each connection on --event-listen is relayed to (the "
      "plug-in's event socket)"},
     {"out", "FILE", "write the dumps to FILE instead of standard output"},
     {"pcap", "FILE", "write every record to the pcapng capture FILE as well"},
     {"unmasked", nullptr, "leave the IM migration key as it is in the dump and the capture"},
     {"pcap-from", "DUMP", "write the capture of --pcap from the text dump DUMP and exit"},
     {"pcap-print", "FILE", "print the records of the capture FILE and exit"}},
    "Exit status: 0 when stopped by SIGTERM or SIGINT (or when --pcap-from or --pcap-print\n"
    "is done), 1 when it cannot listen, write or read its input, 2 on a usage error.",
};

int convert(const std::string& dump_path) {
  std::vector<capture::Record> records;
  std::string error;
  if (!tap::read_dump(dump_path, unmasked, &records, &error)) {
    std::fprintf(stderr, "qvam-tap: %s\n", error.c_str());
    return 1;
  }
  capture::Writer writer;
  if (!writer.open(pcap_path, &error)) {
    std::fprintf(stderr, "qvam-tap: %s\n", error.c_str());
    return 1;
  }
  for (const capture::Record& r : records) {
    if (!writer.write(r, &error)) {
      std::fprintf(stderr, "qvam-tap: %s\n", error.c_str());
      return 1;
    }
  }
  writer.close();
  return 0;
}

int print(const std::string& path) {
  std::vector<capture::Record> records;
  std::string error;
  if (!capture::read_file(path, &records, &error)) {
    std::fprintf(stderr, "qvam-tap: %s\n", error.c_str());
    return 1;
  }
  tap::print_records(out, records);
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  pairs[1].frames = Frames::event;
  pairs[1].event_pair = true;
  std::string out_path, pcap_from, pcap_print;
  const std::vector<std::string> operands =
      tool::parse(kProgram, argc, argv, [&](const std::string& option, const char* value) {
        if (option == "listen") {
          pairs[0].listen = value;
        } else if (option == "to") {
          pairs[0].to = value;
        } else if (option == "frames") {
          const std::string kind = tool::choice(option, value, {"command", "event", "none"});
          pairs[0].frames = kind == "command" ? Frames::command
                            : kind == "event" ? Frames::event
                                              : Frames::none;
        } else if (option == "event-listen") {
          pairs[1].listen = value;
        } else if (option == "event-to") {
          pairs[1].to = value;
        } else if (option == "out") {
          out_path = value;
        } else if (option == "pcap") {
          pcap_path = value;
        } else if (option == "unmasked") {
          unmasked = true;
        } else if (option == "pcap-from") {
          pcap_from = value;
        } else if (option == "pcap-print") {
          pcap_print = value;
        }
      });
  if (!operands.empty()) tool::usage_error(kProgram, "unexpected argument " + operands[0]);
  const bool relays = !pairs[0].listen.empty() || !pairs[0].to.empty() ||
                      !pairs[1].listen.empty() || !pairs[1].to.empty();
  if (!pcap_print.empty() && (relays || !pcap_from.empty() || !pcap_path.empty() || unmasked)) {
    tool::usage_error(kProgram, "--pcap-print takes no other option but --out");
  }
  if (!pcap_from.empty() && relays) {
    tool::usage_error(kProgram,
                      "--pcap-from converts a dump and relays nothing: no --listen "
                      "or --event-listen with it");
  }
  if (!pcap_from.empty() && pcap_path.empty()) {
    tool::usage_error(kProgram, "--pcap-from needs --pcap FILE");
  }
  const bool event_pair = !pairs[1].listen.empty() || !pairs[1].to.empty();
  if (pcap_from.empty() && pcap_print.empty()) {
    if (pairs[1].listen.empty() != pairs[1].to.empty()) {
      tool::usage_error(kProgram, "--event-listen and --event-to are both required");
    }
    if ((pairs[0].listen.empty() || pairs[0].to.empty()) &&
        (!event_pair || !pairs[0].listen.empty() || !pairs[0].to.empty())) {
      tool::usage_error(kProgram, "--listen and --to are both required");
    }
  }
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "qvam-tap: cannot write %s: %s\n", out_path.c_str(), strerror(errno));
      return 1;
    }
  }
  if (!pcap_print.empty()) return print(pcap_print);
  if (!pcap_from.empty()) return convert(pcap_from);

  std::vector<const Pair*> active;
  for (int i = 0; i < 2; ++i) {
    const Pair& pair = pairs[i];
    if (pair.listen.empty()) continue;
    sockaddr_un addr;
    if (!make_address(pair.listen, &addr)) {
      tool::usage_error(kProgram, std::string(pair.event_pair ? "--event-listen" : "--listen") +
                                      " path too long: " + pair.listen);
    }
    active.push_back(&pair);
  }
  if (!pcap_path.empty()) {
    std::string error;
    if (!pcap.open(pcap_path, &error)) {
      std::fprintf(stderr, "qvam-tap: %s\n", error.c_str());
      return 1;
    }
    pcap_on = true;
  }
  std::vector<int> listeners;
  for (const Pair* pair : active) {
    const int listener = listen_on(*pair);
    if (listener < 0) return 1;
    listeners.push_back(listener);
  }
  if (pipe(stop_pipe) != 0) return 1;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  for (const Pair* pair : active) {
    std::fprintf(stderr, "qvam-tap listening on %s, relaying to %s%s\n", pair->listen.c_str(),
                 pair->to.c_str(), pair->event_pair ? " (events)" : "");
  }

  int next_connection = 1;
  for (;;) {
    pollfd entries[3];
    nfds_t count = 0;
    for (int listener : listeners) entries[count++] = {listener, POLLIN, 0};
    entries[count++] = {stop_pipe[0], POLLIN, 0};
    if (poll(entries, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[count - 1].revents != 0) break;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (entries[i].revents == 0) continue;
      const int client = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(relay, client, active[i], next_connection++, now_us()).detach();
    }
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    close(listeners[i]);
    unlink(active[i]->listen.c_str());
  }
  // Connections still open are not waited for: the dump covers those that ended.
  std::lock_guard<std::mutex> lock(out_lock);
  stopping = true;
  std::fflush(out);
  pcap.close();
  return 0;
}
