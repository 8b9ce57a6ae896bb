// The event side: a daemon connects to the plug-in's event socket and writes framed events.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "progress.h"
#include "qvam/event.h"
#include "qvam/wire.h"

namespace check {

namespace {

// The header fields read below fill it: type at 8, uuid at 12 to 59, body length at 60, flags at
// 64 to 67, hence 68.
constexpr size_t kEvtHdrSize = 68;

// Types that are rendered as events; 0, 6 and 16 are not.
bool known_type(int32_t type) { return type >= 1 && type <= 23 && type != 6 && type != 16; }

// The global flag and the uuid field agree, as in a request header: a global event has an all-zero
// uuid; any other has a NUL-terminated, zero-padded text that is not empty.
bool uuid_consistent(const unsigned char* hdr) {
  const unsigned char* uuid = hdr + 12;
  const bool global = (qvam::get_u32(hdr + 64) & 1u) != 0;
  // strnlen gives 48 when there is no NUL in the field, so the scan cannot run on into the length
  // field that follows.
  size_t len = strnlen(reinterpret_cast<const char*>(uuid), 48);
  if (global)
    return len == 0 && std::all_of(uuid, uuid + 48, [](unsigned char c) { return c == 0; });
  // Length 0 means a non-global event without a uuid, 48 a text without its NUL. For a
  // 36-character uuid the check below then wants bytes 36 to 47 to be zero.
  if (len == 0 || len == 48) return false;
  return std::all_of(uuid + len, uuid + 48, [](unsigned char c) { return c == 0; });
}

// Queues a scan for the uuid "qvam-check"; true when the daemon answered it with a reply header.
bool send_trigger(const Options& o, double wait) {
  int fd = connect_unix(o.socket);
  if (fd < 0) return false;
  QvAmRqHdr hdr;
  qvam::make_rq_hdr(0x5eedeeee, QvAmRqHdr::enqueue_scheduled, "qvam-check", 0, &hdr);
  unsigned char bytes[qvam::kRqHdrSize];
  qvam::encode_rq_hdr(hdr, bytes);
  bool answered = send_all(fd, bytes, sizeof bytes);
  unsigned char rsp[qvam::kRspHdrSize];
  answered = answered && read_for(fd, rsp, sizeof rsp, wait, nullptr) == sizeof rsp;
  close(fd);
  return answered;
}

// Waits up to `wait` seconds for the daemon's connection on `listen_fd`. With --trigger the scan
// is queued first and queued again every 200 ms until the daemon answers it (a daemon that starts
// after the checker). Returns the connection or -1; `trigger_note` tells how the trigger went.
int wait_for_daemon(const Options& o, int listen_fd, double start, std::string* trigger_note) {
  bool triggered = !o.trigger;
  int attempts = 0, fd = -1;
  while (fd < 0 || !triggered) {
    const double left = o.event_wait - seconds_since(start);
    if (left <= 0) break;
    if (!triggered) {
      ++attempts;
      triggered = send_trigger(o, std::min(o.timeout, left));
      if (triggered) {
        char text[120];
        std::snprintf(text, sizeof text, "; trigger answered at attempt %d after %.3f s", attempts,
                      seconds_since(start));
        *trigger_note = text;
        continue;
      }
    }
    const double slice = triggered ? left : std::min(left, 0.2);
    pollfd pfd = {listen_fd, POLLIN, 0};
    if (fd < 0 && poll(&pfd, 1, static_cast<int>(slice * 1000) + 1) > 0) {
      fd = accept(listen_fd, nullptr, nullptr);
    } else if (fd >= 0) {
      usleep(static_cast<useconds_t>(slice * 1e6));
    }
  }
  if (!triggered) {
    char text[200];
    std::snprintf(text, sizeof text, "; the trigger (code %d) was not answered in %d attempt(s)",
                  QvAmRqHdr::enqueue_scheduled, attempts);
    *trigger_note = text;
    tool::progress_write(stderr,
                         "qvam-check: the trigger found no daemon answering on " + o.socket + "\n");
  }
  return fd;
}

}  // namespace

std::vector<Result> check_events(const Options& o) {
  std::vector<Result> results;
  qvam::fill_event_names();
  const std::string path = qvam::event_socket_path(o.event_name.c_str());
  const int listen_fd = qvam::create_event_socket(o.event_name.c_str());
  if (listen_fd < 0) {
    results.push_back({"the event socket can be created", false, "cannot listen on " + path});
    return results;
  }
  tool::progress_write(stderr, "qvam-check: event socket " + path + "\n");

  constexpr size_t kRules = 5;
  char doing[200];
  std::snprintf(doing, sizeof doing, "waiting up to %.1f s for the daemon to connect%s",
                o.event_wait, o.trigger ? " (the trigger sent until it is answered)" : "");
  progress(0, kRules, doing);
  const double start = now_seconds();
  std::string trigger_note;
  const int fd = wait_for_daemon(o, listen_fd, start, &trigger_note);
  char text[320];
  std::snprintf(text, sizeof text,
                fd >= 0 ? "connected to %s after %.3f s%s" : "no connection to %s within %.1f s%s",
                path.c_str(), fd >= 0 ? seconds_since(start) : o.event_wait, trigger_note.c_str());
  results.push_back({"connects to the plug-in's event socket", fd >= 0, text});
  std::snprintf(doing, sizeof doing, "reading %d event(s)", o.event_count);
  progress(results.size(), kRules, doing);
  if (fd < 0) {
    close(listen_fd);
    unlink(path.c_str());
    return results;
  }

  int whole = 0, known = 0, consistent = 0, read_events = 0;
  bool cut_header = false;  // a header that began but did not end
  std::string framing = "", types = "", uuids = "";
  for (int i = 0; i < o.event_count; ++i) {
    unsigned char hdr[kEvtHdrSize];
    bool closed = false;
    size_t got = read_for(fd, hdr, sizeof hdr, o.event_wait, &closed);
    if (got != sizeof hdr) {
      std::snprintf(text, sizeof text, "event %d: %zu of 68 header bytes%s; ", i + 1, got,
                    closed ? ", then the daemon closed" : " within the wait");
      framing += text;
      cut_header = got > 0;
      break;
    }
    ++read_events;
    const uint32_t len = qvam::get_u32(hdr + 60);
    const int32_t type = qvam::get_i32(hdr + 8);
    std::vector<char> body(len);
    size_t body_got = len ? read_for(fd, body.data(), len, o.event_wait, &closed) : 0;
    std::snprintf(text, sizeof text, "event %d: type %d, %u body bytes announced, %zu received; ",
                  i + 1, type, len, body_got);
    framing += text;
    if (body_got == len) ++whole;
    if (known_type(type)) {
      ++known;
    } else {
      types += "type " + std::to_string(type) + " is not an event type; ";
    }
    if (uuid_consistent(hdr)) {
      ++consistent;
    } else {
      uuids += "event " + std::to_string(i + 1) + ": uuid and global flag disagree; ";
    }
    if (body_got != len) break;
  }
  const bool all_read = read_events == o.event_count;
  if (framing.size() >= 2) framing.resize(framing.size() - 2);  // the last "; "
  results.push_back({"writes whole framed events (68-byte header, exactly the announced body)",
                     read_events > 0 && whole == read_events && !cut_header, framing});
  results.push_back({"uses known event types", read_events > 0 && known == read_events,
                     types.empty() ? std::to_string(known) + " event(s), all of known types"
                                   : types.substr(0, types.size() - 2)});
  results.push_back({"sets uuid and the global flag consistently",
                     read_events > 0 && consistent == read_events,
                     uuids.empty() ? std::to_string(consistent) + " event(s) consistent"
                                   : uuids.substr(0, uuids.size() - 2)});
  std::snprintf(text, sizeof text, "%d of %d events on one connection", read_events, o.event_count);
  results.push_back({"keeps the connection open for further events", all_read, text});
  progress(results.size(), kRules);
  close(fd);
  close(listen_fd);
  unlink(path.c_str());
  return results;
}

}  // namespace check
