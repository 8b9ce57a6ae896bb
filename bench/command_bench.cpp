// A command round trip through the plug-in (qvam_scan_enqueue_scheduled, tracing off) beside a
// minimal C client making the same system calls on the same server.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "amInterface.h"
#include "qvam/link.h"
#include "qvam/wire.h"
#include "ratio.h"

namespace {

const char* kPath = "/var/opt/qv_agent/am/am_cmd_socket";

// Answers each request with status 0 and no body, on one thread.
void serve(int listen_fd) {
  // Connections are handled one after another, each carrying a single request; the loop ends only
  // when accept fails.
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    unsigned char hdr[qvam::kRqHdrSize];
    size_t got = 0;
    // A stream read may return fewer bytes than asked for, so reading goes on until the header is
    // full. End of stream or an error leaves got short, and then no reply is written.
    while (got < sizeof hdr) {
      ssize_t n = read(fd, hdr + got, sizeof hdr - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // The body, if any, is read and dropped.
    std::vector<char> body(qvam::get_u32(hdr + 60));
    size_t body_got = 0;
    while (got == sizeof hdr && body_got < body.size()) {
      ssize_t n = read(fd, body.data() + body_got, body.size() - body_got);
      if (n <= 0) break;
      body_got += static_cast<size_t>(n);
    }
    if (got == sizeof hdr) {
      unsigned char rsp[qvam::kRspHdrSize];
      // The reply repeats the sequence number, which the request holds at offset 4.
      qvam::put_u32(rsp, qvam::get_u32(hdr + 4));
      qvam::put_i32(rsp + 4, 0);
      qvam::put_i32(rsp + 8, 0);
      (void)!write(fd, rsp, sizeof rsp);
    }
    // Reached after a short header too, so the client sees end of stream instead of waiting for
    // its receive timeout.
    close(fd);
  }
}

struct Server {
  Server() {
    mkdir("/var/opt/qv_agent", 0755);
    mkdir("/var/opt/qv_agent/am", 0755);
    unlink(kPath);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
      bench_ratio::setup_failed("bench server on %s: %s", kPath, std::strerror(errno));
    std::thread(serve, fd).detach();
  }
  int fd;
};

Server& server() {
  // Built on the first call only, so all benchmarks and their repetitions share one listener.
  static Server s;
  return s;
}

// The same calls as the plug-in: socket, two fcntl, time, connect, fcntl, setsockopt, write,
// read, close.
int raw_round_trip(uint32_t seq, const std::string& body = std::string()) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking just for connect: with a full backlog it fails at once, and the round trip
  // returns -1.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  (void)time(nullptr);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kPath);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Restoring the saved flags makes send and read block again, which the 600-second receive
  // timeout below relies on.
  fcntl(fd, F_SETFL, flags);
  timeval tv = {600, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char hdr[qvam::kRqHdrSize] = {};
  qvam::put_u32(hdr, 1);
  qvam::put_u32(hdr + 4, seq);
  qvam::put_i32(hdr + 8, body.empty() ? 3 : 19);
  std::memcpy(hdr + 12, "vm-bench", 8);
  // serve takes the body length from offset 60 and drains that many bytes before it answers.
  qvam::put_u32(hdr + 60, static_cast<uint32_t>(body.size()));
  unsigned char rsp[qvam::kRspHdrSize];
  int status = -1;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  bool sent = send(fd, hdr, sizeof hdr, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hdr);
  // One send may take only part of a large body, so at advances by what was accepted.
  for (size_t at = 0; sent && at < body.size();) {
    ssize_t n = send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (sent && read(fd, rsp, sizeof rsp) == static_cast<ssize_t>(sizeof rsp)) {
    status = qvam::get_i32(rsp + 4);
  }
  close(fd);
  return status;
}

void BM_raw_client(benchmark::State& state) {
  server();
  bench_ratio::Faults faults(state);
  uint32_t seq = 0;
  for (auto _ : state) {
    if (raw_round_trip(seq++) != 0) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}

void BM_plugin(benchmark::State& state) {
  server();
  bench_ratio::Faults faults(state);
  for (auto _ : state) {
    if (qvam_scan_enqueue_scheduled("vm-bench") != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
}

// How the cost grows with the request body (qvam_notify), against the raw client sending the
// same bytes.
void BM_raw_client_body(benchmark::State& state) {
  server();
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  uint32_t seq = 0;
  for (auto _ : state) {
    if (raw_round_trip(seq++, body) != 0) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_plugin_body(benchmark::State& state) {
  server();
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    if (qvam_notify("vm-bench", body) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_raw_client)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_plugin)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
// Sizes are 0, 1, 32, 1024, 32768 and 1048576 bytes; Arg(0) adds the empty body, which the
// multiplied range cannot reach.
BENCHMARK(BM_raw_client_body)->Arg(0)->RangeMultiplier(32)->Range(1, 1 << 20)->MinTime(0.2);
BENCHMARK(BM_plugin_body)->Arg(0)->RangeMultiplier(32)->Range(1, 1 << 20)->MinTime(0.2);

}  // namespace

QVSP_BENCH_MAIN({{"BM_plugin", "BM_raw_client", 1.10, true}})
