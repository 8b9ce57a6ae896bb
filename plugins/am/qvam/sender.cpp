// The command sender: one request and one reply on a fresh connection to the daemon. An exchange
// reads as connect, write_request and read_reply; the byte loops are io.cpp's.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "amInterface.h"
#include "qvam/catalogue.h"
#include "qvam/fd.h"
#include "qvam/io.h"
#include "qvam/limits.h"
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

// The exchange's records are written on behalf of the exchange itself.
constexpr char kExchange[] = "qvamipc_dorq_vm_internal";

// One exchange: its connection, the deadline that bounds it after connecting (the connection's
// time-out times kExchangeDeadlineFactor) and the request it carries.
struct Exchange {
  UniqueFd fd;
  int timeout = 0;
  Deadline deadline{0, kExchangeDeadlineFactor};
  QvAmRqHdr hdr;
};

void trace_request(const QvAmRqHdr& hdr) {
  AM_TRACE_AS(kExchange, "req.code=%d[%s], req.seq=%d, req.data_len=%d", hdr.code,
              rq_name(hdr.code), static_cast<int>(hdr.seq), static_cast<int>(hdr.data_len));
}

void trace_deadline(const Exchange& ex, const char* phase, size_t done, size_t len) {
  AM_TRACE_AS(kExchange,
              "am_ipc exchange deadline of %ld seconds passed while %s, %zu of %zu bytes done",
              ex.deadline.seconds(), phase, done, len);
  trace_request(ex.hdr);
}

// A fresh connection, and the deadline starting with it.
bool connect(Exchange& ex) {
  ex.fd = UniqueFd(qvam_connect(&ex.timeout));
  if (ex.fd.get() < 0) return false;
  ex.deadline = Deadline(ex.timeout, kExchangeDeadlineFactor);
  return true;
}

// Whether one part of the request went out whole; else its trace. `phase` is "writing request
// header" or "writing request body".
bool sent(Io io, const Exchange& ex, const char* phase, size_t done, size_t len) {
  if (io == Io::done) return true;
  const int err = errno;
  if (io == Io::deadline) {
    trace_deadline(ex, phase, done, len);
  } else {
    AM_TRACE_AS(kExchange, "am_ipc error %s st=%d, errno=%d", phase, io == Io::ended ? 0 : -1, err);
    trace_request(ex.hdr);
  }
  return false;
}

// The request header, then the body. A header that the first send refuses with EBADF goes once
// more on a fresh connection.
bool write_request(Exchange& ex, const void* body, size_t body_len) {
  unsigned char hdr_bytes[kRqHdrSize];
  encode_rq_hdr(ex.hdr, hdr_bytes);
  Transfer how;
  how.deadline = &ex.deadline;
  size_t done = 0;
  Io io = send_all(ex.fd.get(), hdr_bytes, kRqHdrSize, &done, how);
  if (io == Io::failed && done == 0 && errno == EBADF) {
    if (!connect(ex)) return false;
    io = send_all(ex.fd.get(), hdr_bytes, kRqHdrSize, &done, how);
  }
  if (!sent(io, ex, "writing request header", done, kRqHdrSize)) return false;
  if (body_len == 0) return true;
  done = 0;
  io = send_all(ex.fd.get(), body, body_len, &done, how);
  return sent(io, ex, "writing request body", done, body_len);
}

// The reply header, checked against the request, then its body: handed out through the
// out-parameters when both are given.
bool read_reply(Exchange& ex, QvAmRspHdr* rsp, uint32_t* out_len, char** out_buf) {
  Transfer how;
  how.deadline = &ex.deadline;
  unsigned char rsp_bytes[kRspHdrSize];
  size_t done = 0;
  Io io = read_all(ex.fd.get(), rsp_bytes, kRspHdrSize, &done, how);
  if (io == Io::deadline) {
    trace_deadline(ex, "reading response header", done, kRspHdrSize);
    return false;
  }
  if (io == Io::failed && done == 0) {
    AM_TRACE_AS(kExchange, "am_ipc error reading response header st=%d, errno=%d", -1, errno);
    trace_request(ex.hdr);
    return false;
  }
  if (done != kRspHdrSize) {
    AM_TRACE_AS(
        kExchange,
        "am_ipc did not receive the expected number of characters when reading response header, "
        "expected %ld actual %d",
        static_cast<long>(kRspHdrSize), static_cast<int>(done));
    return false;
  }
  decode_rsp_hdr(rsp_bytes, kRspHdrSize, rsp);
  if (rsp->seq != ex.hdr.seq) {
    AM_TRACE_AS(kExchange, "am_ipc sequence mismatch, expected %d actual %d",
                static_cast<int>(ex.hdr.seq), static_cast<int>(rsp->seq));
    return false;
  }
  if (rsp->data_len == 0) return true;

  const size_t want = static_cast<size_t>(rsp->data_len);
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(want)),
                                                  &std::free);
  if (!buf) {
    AM_TRACE_AS(kExchange, "qvam rsp malloc failed");
    return false;
  }
  how.chunk = kBodyReadChunk;
  size_t got = 0;
  io = read_all(ex.fd.get(), buf.get(), want, &got, how);
  if (io == Io::deadline) {
    trace_deadline(ex, "reading response body", got, want);
    return false;
  }
  if (got != want) {
    AM_TRACE_AS(kExchange,
                "am_ipc did not receive the expected number of characters when reading the "
                "response body, expected %d actual %d",
                rsp->data_len, static_cast<int>(got));
    return false;
  }
  if (out_len != nullptr && out_buf != nullptr) {
    *out_len = static_cast<uint32_t>(want);
    *out_buf = buf.release();
  }
  return true;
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

  Exchange ex;
  if (!connect(ex)) return -1;
  const uint32_t seq = request_counter.fetch_add(1, std::memory_order_relaxed);
  make_rq_hdr(seq, code, uuid, static_cast<uint32_t>(body_len), &ex.hdr);
  AM_TRACE("doing request %d code %d", static_cast<int>(seq + 1), code);
  if (!write_request(ex, body, static_cast<size_t>(body_len))) return -1;
  AM_TRACE("wrote data length of %d bytes", body_len);
  QvAmRspHdr rsp;
  if (!read_reply(ex, &rsp, out_len, out_buf)) return -1;
  ex.fd.reset();

  AM_TRACE("uuid=%s sent request %d code %d[%s], return status -> %d len ->%d\n",
           (ex.hdr.flags & QvAmRqHdr::kGlobal) ? "global" : ex.hdr.uuid,
           static_cast<int>(counter_now()), code, rq_name(code), rsp.status, rsp.data_len);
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
