// The command sender: one request and one reply on a fresh connection to the daemon.

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "qvam/amInterface.h"
#include "qvam/catalogue.h"
#include "qvam/fd.h"
#include "qvam/link.h"
#include "qvam/trace.h"
#include "qvam/wire.h"

pthread_mutex_t cmdMutex = PTHREAD_MUTEX_INITIALIZER;

namespace qvam {

namespace {

std::atomic<uint32_t> request_counter{0};

uint32_t counter_now() { return request_counter.load(std::memory_order_relaxed); }

// A whole exchange, from the first byte of the request header to the last byte of the reply,
// may take at most this many times the connection's time-out; connecting is not part of it.
// The socket's time-outs bound each send and read on their own, so without this a daemon that
// trickles a byte now and then could keep the exchange, and cmdMutex with it, for as long as it
// liked. Twice the time-out leaves a slow but working daemon the whole time-out for its reply
// after a body that took as long to go out.
constexpr int64_t kExchangeDeadlineFactor = 2;

int64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The deadline of one exchange. Before each blocking call the socket's time-out for that
// direction is cut to what is left of the deadline when that is less than the connection's
// time-out, so the kernel ends the call in time and no call is made once it has passed.
class Deadline {
 public:
  // A time-out of 0 or less is a connection without time-outs: no deadline either.
  explicit Deadline(int timeout_seconds)
      : timeout_us_(timeout_seconds > 0 ? static_cast<int64_t>(timeout_seconds) * 1000000 : 0) {
    restart();
  }
  void restart() { end_us_ = monotonic_us() + kExchangeDeadlineFactor * timeout_us_; }
  long seconds() const {
    return static_cast<long>(kExchangeDeadlineFactor * timeout_us_ / 1000000);
  }

  // Before a blocking call on `fd`, `option` being SO_SNDTIMEO or SO_RCVTIMEO: false when the
  // deadline has passed.
  bool arm(int fd, int option) {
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
  // After a call armed by arm() ended with EAGAIN: whether it was the deadline that ended it
  // rather than the connection's own time-out.
  bool ended_call() const { return timeout_us_ != 0 && (cut_ || monotonic_us() >= end_us_); }

 private:
  int64_t timeout_us_;
  int64_t end_us_ = 0;
  bool cut_ = false;
};

enum class Io { ok, failed, deadline };

// send() rather than write(): a daemon that went away must not raise SIGPIPE in the host.
ssize_t send_once(int fd, const void* data, size_t len) {
  return send(fd, data, len, MSG_NOSIGNAL);
}

// Sends bytes from `*done` up to `len`; a short count (a signal, the send time-out) continues
// with the rest. On failure *st holds the failing call's result.
Io send_rest(int fd, const unsigned char* data, size_t len, size_t* done, Deadline& deadline,
             ssize_t* st) {
  while (*done < len) {
    if (!deadline.arm(fd, SO_SNDTIMEO)) return Io::deadline;
    ssize_t n = send_once(fd, data + *done, len - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline.ended_call())
      return Io::deadline;
    if (n <= 0) {
      *st = n;
      return Io::failed;
    }
    *done += static_cast<size_t>(n);
  }
  return Io::ok;
}

// Reads up to `len` bytes, stopping early at end of stream, an error, the receive time-out or
// the deadline. *done holds the bytes read; Io::failed only when an error came before any byte.
Io read_full(int fd, unsigned char* data, size_t len, size_t* done, Deadline& deadline) {
  while (*done < len) {
    if (!deadline.arm(fd, SO_RCVTIMEO)) return Io::deadline;
    ssize_t n = read(fd, data + *done, len - *done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline.ended_call())
      return Io::deadline;
    if (n < 0) return *done > 0 ? Io::ok : Io::failed;
    if (n == 0) break;
    *done += static_cast<size_t>(n);
  }
  return Io::ok;
}

void trace_request(const QvAmRqHdr& hdr) {
  AM_TRACE_AS("qvamipc_dorq_vm_internal", "req.code=%d[%s], req.seq=%d, req.data_len=%d", hdr.code,
              rq_name(hdr.code), static_cast<int>(hdr.seq), static_cast<int>(hdr.data_len));
}

void trace_deadline(const Deadline& deadline, const char* phase, size_t done, size_t len,
                    const QvAmRqHdr& hdr) {
  AM_TRACE_AS("qvamipc_dorq_vm_internal",
              "am_ipc exchange deadline of %ld seconds passed while %s, %zu of %zu bytes done",
              deadline.seconds(), phase, done, len);
  trace_request(hdr);
}

}  // namespace

int qvamipc_dorq_vm_internal(int code, const void* body, int body_len, const char* uuid,
                             uint32_t* out_len, char** out_buf) {
  if (body_len < 0 || (body_len > 0 && body == nullptr)) {
    AM_TRACE("request code %d[%s] has no valid body (length %d), not sent", code, rq_name(code),
             body_len);
    return -1;
  }
  if (uuid != nullptr && strnlen(uuid, kUuidSize) >= kUuidSize) {
    // A cut uuid could name another machine: refuse rather than truncate.
    AM_TRACE("uuid of %zu bytes does not fit the request header, request code %d[%s] not sent",
             strlen(uuid), code, rq_name(code));
    return -1;
  }

  int timeout = 0;
  UniqueFd fd(qvam_connect(&timeout));
  if (fd.get() < 0) return -1;
  Deadline deadline(timeout);

  QvAmRqHdr hdr;
  const uint32_t seq = request_counter.fetch_add(1, std::memory_order_relaxed);
  make_rq_hdr(seq, code, uuid, static_cast<uint32_t>(body_len), &hdr);
  unsigned char hdr_bytes[kRqHdrSize];
  encode_rq_hdr(hdr, hdr_bytes);
  AM_TRACE("doing request %d code %d", static_cast<int>(seq + 1), code);

  ssize_t st = send_once(fd.get(), hdr_bytes, kRqHdrSize);
  if (st < 0 && errno == EBADF) {
    UniqueFd again(qvam_connect(&timeout));
    if (again.get() < 0) return -1;
    fd = std::move(again);
    deadline = Deadline(timeout);
    st = send_once(fd.get(), hdr_bytes, kRqHdrSize);
  }
  Io io = st < 0 ? Io::failed : Io::ok;
  size_t done = st < 0 ? 0 : static_cast<size_t>(st);
  if (io == Io::ok) io = send_rest(fd.get(), hdr_bytes, kRqHdrSize, &done, deadline, &st);
  if (io == Io::deadline) {
    trace_deadline(deadline, "writing request header", done, kRqHdrSize, hdr);
    return -1;
  }
  if (io == Io::failed) {
    AM_TRACE("am_ipc error writing request header st=%d, errno=%d", static_cast<int>(st), errno);
    trace_request(hdr);
    return -1;
  }

  if (body_len > 0) {
    const size_t len = static_cast<size_t>(body_len);
    done = 0;
    io = send_rest(fd.get(), static_cast<const unsigned char*>(body), len, &done, deadline, &st);
    if (io == Io::deadline) {
      trace_deadline(deadline, "writing request body", done, len, hdr);
      return -1;
    }
    if (io == Io::failed) {
      AM_TRACE("am_ipc error writing request body st=%d, errno=%d", static_cast<int>(st), errno);
      trace_request(hdr);
      return -1;
    }
  }
  AM_TRACE("wrote data length of %d bytes", body_len);

  unsigned char rsp_bytes[kRspHdrSize];
  done = 0;
  io = read_full(fd.get(), rsp_bytes, kRspHdrSize, &done, deadline);
  if (io == Io::deadline) {
    trace_deadline(deadline, "reading response header", done, kRspHdrSize, hdr);
    return -1;
  }
  if (io == Io::failed) {
    AM_TRACE("am_ipc error reading response header st=%d, errno=%d", -1, errno);
    trace_request(hdr);
    return -1;
  }
  if (done != kRspHdrSize) {
    AM_TRACE(
        "am_ipc did not receive the expected number of characters when reading response header, "
        "expected %ld actual %d",
        static_cast<long>(kRspHdrSize), static_cast<int>(done));
    return -1;
  }
  QvAmRspHdr rsp;
  decode_rsp_hdr(rsp_bytes, kRspHdrSize, &rsp);
  if (rsp.seq != hdr.seq) {
    AM_TRACE("am_ipc sequence mismatch, expected %d actual %d", static_cast<int>(hdr.seq),
             static_cast<int>(rsp.seq));
    return -1;
  }

  if (rsp.data_len > 0) {
    const size_t want = static_cast<size_t>(rsp.data_len);
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(want)),
                                                    &std::free);
    if (!buf) {
      AM_TRACE("qvam rsp malloc failed");
      return -1;
    }
    size_t got = 0;
    while (got < want) {
      if (!deadline.arm(fd.get(), SO_RCVTIMEO)) {
        io = Io::deadline;
        break;
      }
      const size_t piece = want - got < kBodyReadChunk ? want - got : kBodyReadChunk;
      ssize_t n = read(fd.get(), buf.get() + got, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline.ended_call()) {
        io = Io::deadline;
        break;
      }
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (io == Io::deadline) {
      trace_deadline(deadline, "reading response body", got, want, hdr);
      return -1;
    }
    if (got != want) {
      AM_TRACE(
          "am_ipc did not receive the expected number of characters when reading the response "
          "body, expected %d actual %d",
          rsp.data_len, static_cast<int>(got));
      return -1;
    }
    if (out_len != nullptr && out_buf != nullptr) {
      *out_len = static_cast<uint32_t>(want);
      *out_buf = buf.release();
    }
  }
  fd.reset();

  AM_TRACE("uuid=%s sent request %d code %d[%s], return status -> %d len ->%d\n",
           (hdr.flags & QvAmRqHdr::kGlobal) ? "global" : hdr.uuid, static_cast<int>(counter_now()),
           code, rq_name(code), rsp.status, rsp.data_len);
  return rsp.status;
}

int qvamipc_dorq_vm(int code, const void* body, int body_len, const char* uuid, uint32_t* out_len,
                    char** out_buf) {
  if (!takes_cmd_mutex(code))
    return qvamipc_dorq_vm_internal(code, body, body_len, uuid, out_len, out_buf);
  pthread_mutex_lock(&cmdMutex);
  const int status = qvamipc_dorq_vm_internal(code, body, body_len, uuid, out_len, out_buf);
  pthread_mutex_unlock(&cmdMutex);
  return status;
}

}  // namespace qvam
