// The command side: what a daemon must do with each connection of the command socket.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "qvam/catalogue.h"
#include "qvam/wire.h"

namespace check {

namespace {

// What one exchange saw. Stages that were not reached keep their zeros, so a failed connect or
// send also counts as not replied.
struct Outcome {
  bool connected = false;
  size_t header_bytes = 0;  // of the 12-byte reply header
  QvAmRspHdr rsp{};
  size_t body_bytes = 0;
  size_t extra_bytes = 0;  // bytes after the announced body
  double seconds = 0;      // from the request's last byte to the end of the reply header
  uint32_t sent_seq = 0;
  bool replied() const { return header_bytes == qvam::kRspHdrSize; }
  // A reply header that belongs to the request.
  bool answered() const { return replied() && rsp.seq == sent_seq; }
};

// The header announces the body's length, but the body itself is sent separately, which lets
// exchange split it.
std::string header_for(uint32_t seq, int code, size_t body_len) {
  QvAmRqHdr hdr;
  qvam::make_rq_hdr(seq, code, nullptr, static_cast<uint32_t>(body_len), &hdr);
  unsigned char bytes[qvam::kRqHdrSize];
  qvam::encode_rq_hdr(hdr, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// Reads the reply of an already sent request on `fd`.
void read_reply(int fd, const Options& o, double sent_at, Outcome* out) {
  unsigned char rsp[qvam::kRspHdrSize];
  out->header_bytes = read_for(fd, rsp, sizeof rsp, o.timeout, nullptr);
  // Taken before the early return, because note needs the time of a missing reply to tell a
  // time-out from an early close.
  out->seconds = seconds_since(sent_at);
  if (!out->replied()) return;
  qvam::decode_rsp_hdr(rsp, sizeof rsp, &out->rsp);
  // Count the body as it comes, without trusting its announced size with an allocation.
  const double body_start = now_seconds();
  char chunk[65536];
  // A negative length counts as no body; cast directly to size_t it would become a huge count.
  size_t left = out->rsp.data_len > 0 ? static_cast<size_t>(out->rsp.data_len) : 0;
  while (left > 0) {
    bool closed = false;
    // The time-out covers the whole body, so a daemon that sends it in a slow trickle cannot
    // extend the wait with each chunk.
    const double wait = o.timeout - seconds_since(body_start);
    if (wait <= 0) break;
    size_t n = read_for(fd, chunk, std::min(left, sizeof chunk), wait, &closed);
    out->body_bytes += n;
    left -= n;
    if (n == 0 || closed) break;
  }
  char extra[256];
  // Waits a moment for surplus bytes, which would break the rule on the announced size. This wait
  // is not part of the measured reply time.
  out->extra_bytes = read_for(fd, extra, sizeof extra, 0.2, nullptr);
}

// One request on a fresh connection; the body goes out in `pieces` writes 100 ms apart.
Outcome exchange(const Options& o, uint32_t seq, int code, const std::string& body = "",
                 int pieces = 1) {
  Outcome out;
  out.sent_seq = seq;
  int fd = connect_unix(o.socket);
  if (fd < 0) return out;
  out.connected = true;
  std::string request = header_for(seq, code, body.size());
  bool sent = send_all(fd, request.data(), request.size());
  // Rounded up, so that the body never needs more than the asked number of writes: 96 bytes in 3
  // pieces give 32 each, 97 would give 33, 33 and 31.
  const size_t piece = pieces > 1 ? (body.size() + pieces - 1) / pieces : body.size();
  for (size_t at = 0; sent && at < body.size(); at += piece) {
    // Without the pause the pieces could reach the daemon together and be taken in by a single
    // read.
    if (at > 0) usleep(100 * 1000);
    sent = send_all(fd, body.data() + at, std::min(piece, body.size() - at));
  }
  // After a failed send nothing is read and the time stays 0, so the request is unanswered but not
  // counted as late.
  if (sent) read_reply(fd, o, now_seconds(), &out);
  close(fd);
  return out;
}

std::string describe(const Outcome& o) {
  if (!o.connected) return "connect failed";
  char text[200];
  if (!o.replied()) {
    std::snprintf(text, sizeof text, "%zu of 12 reply header bytes after %.3f s", o.header_bytes,
                  o.seconds);
  } else {
    std::snprintf(text, sizeof text, "reply seq=%u status=%d data_len=%d in %.3f s", o.rsp.seq,
                  o.rsp.status, o.rsp.data_len, o.seconds);
  }
  return text;
}

}  // namespace

std::vector<Result> check_commands(const Options& o) {
  constexpr size_t kRules = 8;
  std::vector<Result> results;
  auto add = [&](Result result) {
    results.push_back(std::move(result));
    progress(results.size(), kRules);
  };
  progress(0, kRules);
  uint32_t seq = 0x5eed0000;
  double slowest = 0;
  int late = 0;     // requests whose reply header had not come when the time-out ran out
  int noted = 0;    // requests
  int replied = 0;  // requests with a whole reply header
  int refused = 0;  // requests whose connection failed
  auto note = [&](const Outcome& out) {
    ++noted;
    if (out.replied()) ++replied;
    if (!out.connected) ++refused;
    if (out.replied() && out.seconds > slowest) slowest = out.seconds;
    if (out.connected && !out.replied() && out.seconds >= o.timeout) ++late;
  };

  Outcome first = exchange(o, ++seq, o.probe_code);
  Outcome second = exchange(o, ++seq, o.probe_code);
  note(first);
  note(second);
  add({"accepts one connection per request", first.answered() && second.answered(),
       "first: " + describe(first) + "; second: " + describe(second)});

  {
    int fd = connect_unix(o.socket);
    const bool probed = fd >= 0;
    if (probed) close(fd);
    usleep(50 * 1000);
    Outcome after = exchange(o, ++seq, o.probe_code);
    note(after);
    add({"tolerates a probe connection that sends nothing", probed && after.answered(),
         std::string(probed ? "probe connected and closed" : "probe could not connect") +
             "; next request: " + describe(after)});
  }

  {
    const uint32_t sent = ++seq;
    Outcome out = exchange(o, sent, o.probe_code);
    note(out);
    char text[120];
    std::snprintf(text, sizeof text, "sent seq=%u; ", sent);
    add({"echoes the request's sequence number", out.answered(), text + describe(out)});
  }

  {
    const bool exact = first.answered() &&
                       first.body_bytes == static_cast<size_t>(std::max(first.rsp.data_len, 0)) &&
                       first.extra_bytes == 0;
    char text[160];
    std::snprintf(text, sizeof text, "announced %d body bytes, received %zu, then %zu more",
                  first.replied() ? first.rsp.data_len : 0, first.body_bytes, first.extra_bytes);
    add({"sends exactly the body its reply announces", exact,
         first.replied() ? text : describe(first)});
  }

  {
    std::string body(96, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Outcome out = exchange(o, ++seq, o.probe_code, body, 3);
    note(out);
    add({"reads a request body that arrives in several pieces", out.answered(),
         "96 body bytes in 3 writes 100 ms apart; " + describe(out)});
  }

  {
    constexpr int kParallel = 8;
    int fds[kParallel];
    uint32_t seqs[kParallel];
    int answered = 0;
    for (int i = 0; i < kParallel; ++i) {
      seqs[i] = ++seq;
      fds[i] = connect_unix(o.socket);
      if (fds[i] >= 0) {
        std::string request = header_for(seqs[i], o.probe_code, 0);
        send_all(fds[i], request.data(), request.size());
      }
    }
    for (int i = kParallel - 1; i >= 0; --i) {
      if (fds[i] < 0) {
        note(Outcome{});
        continue;
      }
      Outcome out;
      out.connected = true;
      out.sent_seq = seqs[i];
      read_reply(fds[i], o, now_seconds(), &out);
      note(out);
      if (out.answered()) ++answered;
      close(fds[i]);
    }
    char text[120];
    std::snprintf(text, sizeof text, "%d of %d requests sent at once were answered with their seq",
                  answered, kParallel);
    add({"answers requests from several connections at once", answered == kParallel, text});
  }

  {
    constexpr int kUnknown = qvam::kLastCode + 1;
    Outcome out = exchange(o, ++seq, kUnknown);
    note(out);
    add({"replies to a request with an unknown code", out.answered(),
         "code " + std::to_string(kUnknown) + ": " + describe(out)});
  }

  {
    // A time-out is kept only by a daemon that is there: with every connection refused (no
    // daemon) nothing answered at all. A daemon that hangs up at once answers in time, if
    // badly (the other rules say so).
    char text[240];
    if (refused == noted) {
      std::snprintf(text, sizeof text,
                    "nothing answered: all %d connection(s) to %s refused (is a daemon running?)",
                    noted, o.socket.c_str());
    } else if (replied == 0) {
      std::snprintf(text, sizeof text,
                    "no reply header to any of %d request(s): %d connection(s) refused, %d "
                    "closed without a reply, %d unanswered when the %.1f s ran out",
                    noted, refused, noted - refused - late, late, o.timeout);
    } else {
      std::snprintf(text, sizeof text,
                    "slowest reply %.3f s, %.1f s allowed; %d request(s) unanswered when it ran "
                    "out",
                    slowest, o.timeout, late);
    }
    add({"answers within the time-out", refused < noted && late == 0 && slowest <= o.timeout,
         text});
  }
  return results;
}

}  // namespace check
