#include "qvam/io.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qvam {

namespace {

int64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The one loop of both directions: `call` moves bytes once, `option` names the time-out that
// the deadline cuts.
template <typename Call>
Io transfer(int fd, int option, size_t len, size_t* done, const Transfer& how, Call call) {
  while (*done < len) {
    if (how.deadline != nullptr && !how.deadline->arm(fd, option)) return Io::deadline;
    const size_t missing = len - *done;
    const ssize_t n = call(*done, missing < how.chunk ? missing : how.chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && how.deadline != nullptr &&
        how.deadline->ended_call()) {
      return Io::deadline;
    }
    if (n < 0) return Io::failed;
    if (n == 0) return Io::ended;
    if (how.on_short != nullptr && static_cast<size_t>(n) < missing)
      how.on_short(fd, static_cast<size_t>(n), missing);
    *done += static_cast<size_t>(n);
  }
  return Io::done;
}

}  // namespace

ssize_t read_once(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t send_once(int fd, const void* buf, size_t len) {
  ssize_t n;
  do {
    n = send(fd, buf, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

Deadline::Deadline(int timeout_seconds, int64_t factor)
    : timeout_us_(timeout_seconds > 0 ? static_cast<int64_t>(timeout_seconds) * 1000000 : 0),
      factor_(factor) {
  restart();
}

void Deadline::restart() { end_us_ = monotonic_us() + factor_ * timeout_us_; }

long Deadline::seconds() const { return static_cast<long>(factor_ * timeout_us_ / 1000000); }

bool Deadline::arm(int fd, int option) {
  cut_ = false;
  if (timeout_us_ == 0) return true;
  const int64_t left = end_us_ - monotonic_us();
  if (left <= 0) return false;
  if (left < timeout_us_) {
    struct timeval tv = {static_cast<time_t>(left / 1000000),
                         static_cast<suseconds_t>(left % 1000000)};
    cut_ = setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
  }
  return true;
}

bool Deadline::ended_call() const {
  return timeout_us_ != 0 && (cut_ || monotonic_us() >= end_us_);
}

Io read_all(int fd, void* buf, size_t len, size_t* done, const Transfer& how) {
  char* const at = static_cast<char*>(buf);
  return transfer(fd, SO_RCVTIMEO, len, done, how,
                  [&](size_t from, size_t n) { return read_once(fd, at + from, n); });
}

Io send_all(int fd, const void* buf, size_t len, size_t* done, const Transfer& how) {
  const char* const at = static_cast<const char*>(buf);
  return transfer(fd, SO_SNDTIMEO, len, done, how,
                  [&](size_t from, size_t n) { return send_once(fd, at + from, n); });
}

}  // namespace qvam
