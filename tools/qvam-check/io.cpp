/*
 * Supplies the clock and the Unix socket helpers on which the checks rest. A caller gets a
 * descriptor from connect_unix or its own accept, writes with send_all and reads with read_for.
 * The read and write helpers leave the descriptor open, so closing it is the caller's task.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "check.h"

namespace check {

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(double start) { return now_seconds() - start; }

int connect_unix(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, since it would leave no room for the NUL
  // that the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until len bytes, the deadline or the end of the stream, and returns the count so far. The
// timeout covers the whole call, so a peer that trickles bytes cannot extend it.
size_t read_for(int fd, void* data, size_t len, double timeout, bool* closed) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  const double start = now_seconds();
  if (closed) *closed = false;
  while (done < len) {
    const double left = timeout - seconds_since(start);
    if (left <= 0) break;
    pollfd pfd = {fd, POLLIN, 0};
    // The cast cuts off fractions: with 0.4 ms left it gives 0, and poll would return at once. The
    // extra millisecond makes it sleep.
    int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Set on a read error as well as on an orderly end, but not on a time-out, which is how
      // callers tell the two apart.
      if (closed) *closed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace check
