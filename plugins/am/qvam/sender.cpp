// The command sender: one request and one reply on a fresh connection to the daemon.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "qvam/amInterface.h"
#include "qvam/fd.h"
#include "qvam/link.h"
#include "qvam/trace.h"
#include "qvam/wire.h"

// Carries one command to the daemon and brings back its reply: check the arguments, connect, send
// a 68-byte header and any body, then read a 12-byte reply header and as many bytes as it
// announces. qvamipc_dorq_vm holds cmdMutex around that exchange except for three codes, while
// qvamipc_dorq_vm_internal does the work and takes no lock. The mutex is not recursive, so code
// that already holds it must call the internal function. A shared counter numbers the requests,
// and a reply is accepted only when it echoes its request's number.
pthread_mutex_t cmdMutex = PTHREAD_MUTEX_INITIALIZER;

namespace qvam {

namespace {

// Atomic because requests that bypass cmdMutex can take a number at the same time as others.
// Relaxed order is enough: the counter publishes no other data.
std::atomic<uint32_t> request_counter{0};

uint32_t counter_now() { return request_counter.load(std::memory_order_relaxed); }

// send() rather than write(): a daemon that went away must not raise SIGPIPE in the host.
ssize_t send_once(int fd, const void* data, size_t len) {
  return send(fd, data, len, MSG_NOSIGNAL);
}

// Sends all of `len` bytes; a short count (a signal mid-transfer) continues with the rest.
ssize_t send_all(int fd, const unsigned char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = send_once(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reads up to `len` bytes, stopping early at end of stream, an error or the receive time-out.
// Returns the bytes read, or -1 when an error came before any byte.
ssize_t read_full(int fd, unsigned char* data, size_t len, bool retry_eintr) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, data + done, len - done);
    if (n < 0 && errno == EINTR && retry_eintr) continue;
    // An error after some bytes is hidden behind the partial count, so callers must compare the
    // result with `len`, not just test for -1.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void trace_request(const QvAmRqHdr& hdr) {
  AM_TRACE_AS("qvamipc_dorq_vm_internal", "req.code=%d[%s], req.seq=%d, req.data_len=%d",
              hdr.code, rq_name(hdr.code), static_cast<int>(hdr.seq),
              static_cast<int>(hdr.data_len));
}

}  // namespace

// Returns the daemon's status, or -1 when the exchange fails locally. The outputs are written only
// after a whole, non-empty body has arrived, so callers should initialise them; the buffer then
// belongs to the caller, who releases it with free().
int qvamipc_dorq_vm_internal(int code, const void* body, int body_len, const char* uuid,
                             uint32_t* out_len, char** out_buf) {
  if (body_len < 0 || (body_len > 0 && body == nullptr)) {
    AM_TRACE("request code %d[%s] has no valid body (length %d), not sent", code, rq_name(code),
             body_len);
    return -1;
  }
  // The field is 48 bytes including the NUL: 47 characters pass, 48 are refused.
  if (uuid != nullptr && strnlen(uuid, kUuidSize) >= kUuidSize) {
    // A cut uuid could name another machine: refuse rather than truncate.
    AM_TRACE("uuid of %zu bytes does not fit the request header, request code %d[%s] not sent",
             strlen(uuid), code, rq_name(code));
    return -1;
  }

  UniqueFd fd(qvam_connect());
  if (fd.get() < 0) return -1;

  QvAmRqHdr hdr;
  // fetch_add returns the old value, so the first request carries seq 0 and is traced as request
  // 1.
  const uint32_t seq = request_counter.fetch_add(1, std::memory_order_relaxed);
  // The result can be ignored because the uuid length was checked above.
  make_rq_hdr(seq, code, uuid, static_cast<uint32_t>(body_len), &hdr);
  unsigned char hdr_bytes[kRqHdrSize];
  encode_rq_hdr(hdr, hdr_bytes);
  AM_TRACE("doing request %d code %d", static_cast<int>(seq + 1), code);

  ssize_t st = send_once(fd.get(), hdr_bytes, kRqHdrSize);
  // Only a bad descriptor earns a second attempt, and only one. No header byte went out on it, so
  // the new connection gets the header from its start.
  if (st < 0 && errno == EBADF) {
    UniqueFd again(qvam_connect());
    if (again.get() < 0) return -1;
    fd = std::move(again);
    st = send_once(fd.get(), hdr_bytes, kRqHdrSize);
  }
  // If 20 of the 68 bytes went out, the other 48 are sent from offset 20. Either outcome is folded
  // back into `st`, so one error branch serves both sends.
  if (st >= 0 && static_cast<size_t>(st) < kRqHdrSize) {
    st = send_all(fd.get(), hdr_bytes + st, kRqHdrSize - st) < 0 ? -1 : kRqHdrSize;
  }
  if (st < 0) {
    AM_TRACE("am_ipc error writing request header st=%d, errno=%d", static_cast<int>(st), errno);
    trace_request(hdr);
    return -1;
  }

  if (body_len > 0) {
    st = send_all(fd.get(), static_cast<const unsigned char*>(body), static_cast<size_t>(body_len));
    if (st < 0) {
      AM_TRACE("am_ipc error writing request body st=%d, errno=%d", static_cast<int>(st), errno);
      trace_request(hdr);
      return -1;
    }
  }
  AM_TRACE("wrote data length of %d bytes", body_len);

  unsigned char rsp_bytes[kRspHdrSize];
  // Without the EINTR retry a signal ends this wait: -1 if nothing had arrived, otherwise a short
  // count that the size check below rejects.
  st = read_full(fd.get(), rsp_bytes, kRspHdrSize, false);
  if (st < 0) {
    AM_TRACE("am_ipc error reading response header st=%d, errno=%d", static_cast<int>(st), errno);
    trace_request(hdr);
    return -1;
  }
  if (static_cast<size_t>(st) != kRspHdrSize) {
    AM_TRACE(
        "am_ipc did not receive the expected number of characters when reading response header, "
        "expected %ld actual %d",
        static_cast<long>(kRspHdrSize), static_cast<int>(st));
    return -1;
  }
  QvAmRspHdr rsp;
  decode_rsp_hdr(rsp_bytes, kRspHdrSize, &rsp);
  if (rsp.seq != hdr.seq) {
    AM_TRACE("am_ipc sequence mismatch, expected %d actual %d", static_cast<int>(hdr.seq),
             static_cast<int>(rsp.seq));
    return -1;
  }

  // The length is signed: zero or a negative value means no body is read, and the status is still
  // returned.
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
      // When reads come back full, a 10000-byte body is requested as 4096, 4096 and 1808 bytes.
      const size_t piece = want - got < kBodyReadChunk ? want - got : kBodyReadChunk;
      ssize_t n = read(fd.get(), buf.get() + got, piece);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and errors both leave `got` short, which discards the whole body below.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != want) {
      AM_TRACE(
          "am_ipc did not receive the expected number of characters when reading the response "
          "body, expected %d actual %d",
          rsp.data_len, static_cast<int>(got));
      return -1;
    }
    // The body is read even when the caller passes no outputs; `buf` then frees it.
    if (out_len != nullptr && out_buf != nullptr) {
      *out_len = static_cast<uint32_t>(want);
      *out_buf = buf.release();
    }
  }
  fd.reset();

  AM_TRACE("uuid=%s sent request %d code %d[%s], return status -> %d len ->%d\n",
           (hdr.flags & QvAmRqHdr::kGlobal) ? "global" : hdr.uuid,
           static_cast<int>(counter_now()), code, rq_name(code), rsp.status, rsp.data_len);
  return rsp.status;
}

int qvamipc_dorq_vm(int code, const void* body, int body_len, const char* uuid, uint32_t* out_len,
                    char** out_buf) {
  // These codes neither wait for a running command nor hold others up; the rest queue for the full
  // exchange, including the wait for the reply.
  const bool unlocked = code == QvAmRqHdr::sync_manual || code == QvAmRqHdr::reco_scan ||
                        code == QvAmRqHdr::ac_check_running_process;
  if (unlocked) return qvamipc_dorq_vm_internal(code, body, body_len, uuid, out_len, out_buf);
  pthread_mutex_lock(&cmdMutex);
  const int status = qvamipc_dorq_vm_internal(code, body, body_len, uuid, out_len, out_buf);
  pthread_mutex_unlock(&cmdMutex);
  return status;
}

}  // namespace qvam
