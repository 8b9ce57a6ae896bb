#pragma once

// A daemon for the benchmarks that send commands: on the plug-in's command socket, reads each
// request whole (header and body), keeps the last body when asked, and answers status 0 with no
// body. One thread; a failed set-up ends the program through bench_ratio::setup_failed.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvam/wire.h"
#include "ratio.h"

namespace fake_daemon {

inline const char* kPath = "/var/opt/qv_agent/am/am_cmd_socket";

struct Received {
  std::mutex lock;
  std::string body;  // the last request's, while `keep` is set
  std::atomic<bool> keep{false};
  std::atomic<long> requests{0};
};

inline Received& received() {
  static Received r;
  return r;
}

inline bool read_exactly(int fd, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

inline void serve(int listen_fd) {
  std::vector<char> body;
  for (;;) {
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    unsigned char hdr[qvam::kRqHdrSize];
    QvAmRqHdr request;
    if (read_exactly(fd, reinterpret_cast<char*>(hdr), sizeof hdr) &&
        qvam::decode_rq_hdr(hdr, sizeof hdr, &request)) {
      body.resize(request.data_len);
      if (read_exactly(fd, body.data(), body.size())) {
        Received& r = received();
        if (r.keep) {
          std::lock_guard<std::mutex> lock(r.lock);
          r.body.assign(body.data(), body.size());
        }
        ++r.requests;
        unsigned char rsp[qvam::kRspHdrSize];
        qvam::put_u32(rsp, request.seq);
        qvam::put_i32(rsp + 4, 0);
        qvam::put_i32(rsp + 8, 0);
        (void)!write(fd, rsp, sizeof rsp);
      }
    }
    close(fd);
  }
}

inline void start() {
  bench_ratio::require_hermetic();
  mkdir("/var/opt/qv_agent", 0755);
  mkdir("/var/opt/qv_agent/am", 0755);
  unlink(kPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kPath);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0)
    bench_ratio::setup_failed("daemon socket %s: %s", kPath, std::strerror(errno));
  std::thread(serve, fd).detach();
}

}  // namespace fake_daemon
