// Reading the daemon's events. Each call of qvam_get_event waits a bounded time and then does one
// thing on one event socket: accepts a connection, delivers one framed event, drops a connection
// that ended or broke, or notices an error, the time-out or a stop request.
//
// Connections are non-blocking, and each keeps what it has read of its stream: a read buffer
// (whole frames waiting, and the start of the next) and the frame in progress, whose body may be
// read straight into the line that carries it. A call therefore never blocks in a read: it polls
// with what is left of its time-out, together with the exit channel, and a frame that arrives in
// pieces is continued by the next call. What the peer does cannot hold a call past its time-out
// (beyond the scheduler's wake-up and the rendering of the line it returns, a millisecond or so;
// the tests allow 150 ms), and a readable exit channel ends it at once, also mid-frame:
//
// - A frame that falls silent for kEvtFrameSilenceMillis (3 s) in the middle drops its
//   connection with the header's or the body's warning. Three seconds are far more than a
//   daemon on the same host needs between the pieces of one write, and short enough that a
//   stuck peer is gone before the next 5-second wait of the event loop ends.
// - The end of a stream is acted on only once every whole frame read before it has been
//   delivered (one per call); a partial frame at the end is dropped with its warning.
// - Up to kEvtConnectionsMax (8) connections are served at once, in turn; a connection that sends
//   nothing cannot starve another. A new connection beyond that replaces one that has nothing
//   pending (preferring one that never delivered an event, then the one idle longest); while
//   every connection has something pending, new ones wait in the backlog. Each connection costs
//   a descriptor, a 32 KiB read buffer and at most one body in progress.
// - A body is at most kEvtBodyMax (4 MiB): event bodies are one detection's or one scan's text,
//   a few hundred bytes to a few kilobytes; 4 MiB leaves room for the largest inventory texts
//   while bounding what eight connections can make a reader hold to 32 MiB. A header announcing
//   more drops its connection before anything is allocated for it. Bodies of types whose line
//   drops the body ("na") are read and thrown away, never kept.
// - A failed accept (out of descriptors: EMFILE, ENFILE) rests the listening socket for
//   kEvtAcceptBackoffMillis while the call goes on waiting for its connections and its exit
//   channel; the failure is logged once, then with a count at most every kEvtAcceptLogMillis.
// - poll interrupted by a signal is repeated with the time that is left.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "amInterface.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "qvam/io.h"
#include "qvam/limits.h"
#include "qvam/trace.h"

namespace qvam {

namespace {

using Clock = std::chrono::steady_clock;

// The connection map: listening event socket -> the connections served on it, oldest first.
// Every look-up, insertion and removal takes the lock, and nothing else is done while it is held.
std::recursive_mutex connection_map_lock;
std::map<int, std::vector<int>> connection_map;

// Readers of one event socket take turns, so that no event is split between two threads. A turn
// is one call from the poll to the end of the event's read. A mutex and a condition variable
// rather than a timed mutex, whose timed wait ThreadSanitizer cannot follow.
class Turn {
 public:
  bool try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  // Waits until the turn is free or `deadline` passes (never, when `forever`).
  bool take(bool forever, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto free = [this] { return !busy_; };
    if (forever) {
      given_back_.wait(lock, free);
    } else if (!given_back_.wait_until(lock, deadline, free)) {
      return false;
    }
    busy_ = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    given_back_.notify_one();
  }
  bool busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_back_;
  bool busy_ = false;
};

// Gives the turn back when it goes.
class HeldTurn {
 public:
  explicit HeldTurn(Turn& turn) : turn_(&turn) {}
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  ~HeldTurn() { give_back(); }
  void give_back() {
    if (turn_ != nullptr) turn_->give_back();
    turn_ = nullptr;
  }

 private:
  Turn* turn_;
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The body of one event: read into the line (behind `room` bytes for the uuid text and the
// prefix), into a buffer of its own, or thrown away when the line does not keep it.
struct EvtBody {
  std::unique_ptr<char, FreeDeleter> own;
  std::string line;
  size_t room = 0;
  bool in_line = false;
};

// One accepted connection and what has been read of its stream. Touched only by the reader that
// holds the socket's turn.
struct Conn {
  Conn(int fd_, Clock::time_point now) : fd(fd_), last_bytes(now), last_event(now) {}
  int fd;
  std::unique_ptr<char[]> buf;  // kEvtReadBufferSize bytes once the first read needs them
  size_t head = 0, tail = 0;    // the bytes not taken yet
  // The frame in progress once its header is taken.
  bool have_hdr = false;
  QvAmEvtHdr hdr;
  EvtBody body;
  char* into = nullptr;  // where the body goes; null when it is thrown away
  uint32_t body_got = 0;
  bool eof = false;     // the peer ended its stream; what is buffered is still delivered
  bool spoken = false;  // has delivered an event
  Clock::time_point last_bytes, last_event;

  bool partial() const { return have_hdr || tail > head; }
};

// What one listening socket's readers share.
struct Channel {
  Turn turn;
  std::vector<std::unique_ptr<Conn>> conns;  // oldest first
  size_t next = 0;                           // whose turn among the connections and the listener
  Clock::time_point rest_until{};            // the listening socket rests after a failed accept
  bool accept_failed = false;
  Clock::time_point accept_logged{};
  unsigned unlogged_failures = 0;
};

// Channels live as long as the process; there is one per listening descriptor number ever used.
std::mutex channels_lock;
std::unordered_map<int, std::unique_ptr<Channel>> channels;

Channel& channel_of(int listen_fd) {
  std::lock_guard<std::mutex> lock(channels_lock);
  std::unique_ptr<Channel>& ch = channels[listen_fd];
  if (!ch) ch = std::make_unique<Channel>();
  return *ch;
}

void publish(int listen_fd, const Channel& ch) {
  std::vector<int> fds;
  fds.reserve(ch.conns.size());
  for (const auto& c : ch.conns) fds.push_back(c->fd);
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  if (fds.empty()) {
    connection_map.erase(listen_fd);
  } else {
    connection_map[listen_fd] = std::move(fds);
  }
}

// Removes the connection from the map first, then closes it: the number is never in the map
// once it may be reused. A descriptor that poll found invalid is not closed (its number may
// already belong to someone else).
void drop(int listen_fd, Channel& ch, size_t index, bool close_fd = true) {
  const int fd = ch.conns[index]->fd;
  ch.conns.erase(ch.conns.begin() + static_cast<std::ptrdiff_t>(index));
  publish(listen_fd, ch);
  if (close_fd) close(fd);
}

enum class Wait { ready, timed_out, shutting_down };

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  // Rounded up, so that a wait never ends just before its time and comes back for a zero poll.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - now).count();
  const long long ms = (us + 999) / 1000;
  constexpr int kMax = std::numeric_limits<int>::max();
  return ms > kMax ? kMax : static_cast<int>(ms);
}

// Takes the turn within `timeout` ms (negative: no limit), or returns early when the exit channel
// becomes readable. On success `timeout` is what is left of the wait.
Wait take_turn(Turn& turn, const int* exit_fd, int& timeout) {
  if (turn.try_take()) return Wait::ready;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (exit_fd != nullptr) {
      int slice = kEvtExitCheckMillis;
      if (timeout >= 0) slice = std::min(slice, millis_until(deadline, Clock::now()));
      struct pollfd exit_entry = {*exit_fd, POLLIN, 0};
      if (poll(&exit_entry, 1, slice) > 0) return Wait::shutting_down;
      if (turn.try_take()) break;
    } else if (turn.take(timeout < 0, deadline)) {
      break;
    }
    if (timeout >= 0 && Clock::now() >= deadline) return Wait::timed_out;
  }
  if (timeout >= 0) timeout = millis_until(deadline, Clock::now());
  return Wait::ready;
}

bool size_line(EvtBody& body, size_t size) {
  try {
    body.line.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

enum class Frame { incomplete, complete, too_long, no_memory };

// Takes what the buffer holds for the frame in progress, without reading.
Frame advance(Conn& c) {
  if (!c.have_hdr) {
    if (c.tail - c.head < kEvtHdrSize) return Frame::incomplete;
    decode_evt_hdr(reinterpret_cast<const unsigned char*>(c.buf.get() + c.head), kEvtHdrSize,
                   &c.hdr);
    c.head += kEvtHdrSize;
    c.have_hdr = true;
    c.body_got = 0;
    c.into = nullptr;
    const uint32_t len = c.hdr.data_len;
    if (len > kEvtBodyMax) return Frame::too_long;
    if (len > 0) {
      size_t room = 0;
      if (!evt_line_room(c.hdr, &room)) {
        // The line says "na": the body is read and thrown away.
      } else if (len <= kEvtBodyInLineMax) {
        c.body.in_line = true;
        c.body.room = room;
        if (!size_line(c.body, room + len)) return Frame::no_memory;
        c.into = &c.body.line[room];
      } else {
        c.body.own.reset(static_cast<char*>(std::malloc(len)));
        if (!c.body.own) return Frame::no_memory;
        c.into = c.body.own.get();
      }
    }
  }
  const size_t take = std::min<size_t>(c.hdr.data_len - c.body_got, c.tail - c.head);
  if (take > 0) {
    if (c.into != nullptr) std::memcpy(c.into + c.body_got, c.buf.get() + c.head, take);
    c.body_got += static_cast<uint32_t>(take);
    c.head += take;
  }
  if (c.head == c.tail) c.head = c.tail = 0;
  return c.body_got == c.hdr.data_len ? Frame::complete : Frame::incomplete;
}

// One read of what the frame in progress needs: straight into its body when that is kept and
// the buffer is empty, else into the buffer. > 0: bytes came; 0: end of stream; < 0: nothing to
// read now (errno EAGAIN) or a failure.
ssize_t fill(Conn& c) {
  char* at;
  size_t want;
  if (c.have_hdr && c.into != nullptr && c.head == c.tail) {
    at = c.into + c.body_got;
    want = c.hdr.data_len - c.body_got;
  } else {
    if (!c.buf) c.buf.reset(new char[kEvtReadBufferSize]);
    if (c.head > 0) {
      std::memmove(c.buf.get(), c.buf.get() + c.head, c.tail - c.head);
      c.tail -= c.head;
      c.head = 0;
    }
    at = c.buf.get() + c.tail;
    want = kEvtReadBufferSize - c.tail;
  }
  const ssize_t n = read_once(c.fd, at, want);
  if (n > 0) {
    if (at == c.buf.get() + c.tail) {
      c.tail += static_cast<size_t>(n);
    } else {
      c.body_got += static_cast<uint32_t>(n);
    }
  }
  return n;
}

void log_read_failure(const Conn& c, int err) {
  errno = err;
  if (c.have_hdr) {
    wxLogSysError("qvam_get_event() read evt_body failed: errno=%d(%s)", err, std::strerror(err));
  } else {
    wxLogSysError("qvam_get_event() read evt_hdr failed: errno=%d(%s)", err, std::strerror(err));
  }
}

// The warning of a frame that cannot be finished (its stream ended, or it fell silent).
void warn_cut_frame(const Conn& c) {
  if (c.have_hdr) {
    wxLogWarning("qvam_get_event() read evt_body failed");
  } else {
    wxLogWarning("qvam_get_event() read evt_hdr failed");
  }
}

bool readable_now(int fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  int n;
  do {
    n = poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// A connection that can replace: nothing pending (poll saw nothing, nothing buffered), one that
// never delivered an event first, then the one idle longest. -1 when there is none.
int idle_victim(const Channel& ch, const struct pollfd* entries) {
  int best = -1;
  for (size_t i = 0; i < ch.conns.size(); ++i) {
    const Conn& c = *ch.conns[i];
    if (entries[i].revents != 0 || c.partial() || c.eof) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const Conn& b = *ch.conns[static_cast<size_t>(best)];
    if (c.spoken != b.spoken ? !c.spoken : c.last_event < b.last_event) best = static_cast<int>(i);
  }
  return best;
}

void note_accept_failure(Channel& ch, Clock::time_point now) {
  ch.rest_until = now + std::chrono::milliseconds(kEvtAcceptBackoffMillis);
  if (ch.accept_failed && now - ch.accept_logged < std::chrono::milliseconds(kEvtAcceptLogMillis)) {
    ++ch.unlogged_failures;
    return;
  }
  if (ch.unlogged_failures > 0) {
    wxLogSysError("qvam_get_event() accept failed %u more times", ch.unlogged_failures + 1);
  } else {
    wxLogSysError("qvam_get_event() accept failed");
  }
  ch.accept_failed = true;
  ch.accept_logged = now;
  ch.unlogged_failures = 0;
}

// The event that the frame in progress of `c` completes, taken out of the connection.
struct Event {
  QvAmEvtHdr hdr;
  EvtBody body;
};

void take_event(Conn& c, Event& ev) {
  ev.hdr = c.hdr;
  ev.body = std::move(c.body);
  c.body = EvtBody();
  c.have_hdr = false;
  c.into = nullptr;
  c.body_got = 0;
  c.spoken = true;
  c.last_event = Clock::now();
  const int data_len = static_cast<int>(ev.hdr.data_len);
  if (data_len == 0) {
    AM_TRACE_AS("qvam_get_event", "%d read evt hdr type %d[%s] data_len=%d", c.fd, ev.hdr.type,
                evt_name(ev.hdr.type), data_len);
  } else {
    AM_TRACE_AS("qvam_get_event", "%d read evt data type %d[%s] data_len=%d", c.fd, ev.hdr.type,
                evt_name(ev.hdr.type), data_len);
  }
}

std::string render(Event& ev) {
  if (ev.body.in_line) {
    const size_t room = ev.body.room;
    return render_evt_line(ev.hdr, ev.body.line.data() + room, ev.body.line.size() - room,
                           &ev.body.line, room);
  }
  return render_evt_line(ev.hdr, ev.body.own.get(), ev.hdr.data_len);
}

enum class Step { event, done, wait };

// Settles the call from what the connections hold, without waiting: delivers a whole frame, or
// drops a connection whose stream ended or whose frame cannot be taken. `wait` when none can.
Step settle(int listen_fd, Channel& ch, const int* exit_fd, Event& ev) {
  const size_t n = ch.conns.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (ch.next + k) % n;
    Conn& c = *ch.conns[i];
    const Frame f = advance(c);
    if (f == Frame::incomplete && !c.eof) continue;
    if (exit_fd != nullptr && readable_now(*exit_fd)) {
      AM_TRACE_AS("qvam_get_event", "poll(): shutting down");
      return Step::done;
    }
    ch.next = i + 1;
    switch (f) {
      case Frame::complete:
        take_event(c, ev);
        return Step::event;
      case Frame::too_long:
        wxLogWarning("qvam_get_event() read evt_body failed: data_len=%u exceeds the maximum of %u",
                     c.hdr.data_len, kEvtBodyMax);
        break;
      case Frame::no_memory:
        log_read_failure(c, ENOMEM);
        break;
      case Frame::incomplete:  // and the stream has ended
        if (c.partial()) {
          warn_cut_frame(c);
        } else {
          AM_TRACE_AS("qvam_get_event", "poll(): socket closed");
        }
        break;
    }
    drop(listen_fd, ch, i);
    return Step::done;
  }
  return Step::wait;
}

std::string get_event(int fd, void* shouldExitChannel, int timeout) {
  const int* exit_fd = static_cast<const int*>(shouldExitChannel);
  Channel& ch = channel_of(fd);
  switch (take_turn(ch.turn, exit_fd, timeout)) {
    case Wait::ready:
      break;
    case Wait::timed_out:
      AM_TRACE_AS("qvam_get_event", "poll(): timed out");
      return std::string();
    case Wait::shutting_down:
      AM_TRACE_AS("qvam_get_event", "poll(): shutting down");
      return std::string();
  }
  HeldTurn held(ch.turn);
  Event ev;
  const bool forever = timeout < 0;
  bool started = false;
  Clock::time_point deadline;
  struct pollfd entries[kEvtConnectionsMax + 2];
  for (;;) {
    switch (settle(fd, ch, exit_fd, ev)) {
      case Step::event:
        held.give_back();
        return render(ev);
      case Step::done:
        return std::string();
      case Step::wait:
        break;
    }

    Clock::time_point now = Clock::now();
    if (!started) {
      deadline = now + std::chrono::milliseconds(forever ? 0 : timeout);
      started = true;
    }
    // The poll set: the connections, the listening socket unless it rests, the exit channel.
    const size_t n = ch.conns.size();
    int wait = forever ? -1 : millis_until(deadline, now);
    auto cap = [&](Clock::time_point when) {
      const int ms = millis_until(when, now);
      if (wait < 0 || ms < wait) wait = ms;
    };
    for (size_t i = 0; i < n; ++i) {
      const Conn& c = *ch.conns[i];
      entries[i] = {c.fd, POLLIN, 0};
      if (c.partial()) cap(c.last_bytes + std::chrono::milliseconds(kEvtFrameSilenceMillis));
    }
    const bool listening = now >= ch.rest_until;
    if (!listening) cap(ch.rest_until);
    entries[n] = {listening ? fd : -1, POLLIN, 0};
    entries[n + 1] = {exit_fd != nullptr ? *exit_fd : -1, POLLIN, 0};
    const int ready = poll(entries, static_cast<nfds_t>(n + 2), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      wxLogError("poll(): error %d", errno);
      return std::string();
    }
    if (entries[n + 1].revents != 0) {
      AM_TRACE_AS("qvam_get_event", "poll(): shutting down");
      return std::string();
    }
    now = Clock::now();
    // Frames that fell silent in the middle drop their connections.
    bool dropped = false;
    for (size_t i = n; i-- > 0;) {
      const Conn& c = *ch.conns[i];
      if (entries[i].revents != 0 || !c.partial() ||
          now - c.last_bytes < std::chrono::milliseconds(kEvtFrameSilenceMillis)) {
        continue;
      }
      AM_TRACE_AS("qvam_get_event", "%d silent for %d ms in the middle of a frame", c.fd,
                  kEvtFrameSilenceMillis);
      warn_cut_frame(c);
      drop(fd, ch, i);
      dropped = true;
    }
    if (dropped) return std::string();
    if (ready == 0) {
      if (!forever && now >= deadline) {
        AM_TRACE_AS("qvam_get_event", "poll(): timed out");
        return std::string();
      }
      continue;  // the listening socket's rest is over
    }

    // Whose turn: the connections and the listening socket, round in turn.
    size_t pick = n + 1;
    for (size_t k = 0; k <= n; ++k) {
      const size_t i = (ch.next + k) % (n + 1);
      if (entries[i].revents != 0) {
        pick = i;
        break;
      }
    }
    if (pick > n) continue;
    ch.next = pick + 1;
    if (pick < n) {
      Conn& c = *ch.conns[pick];
      if (entries[pick].revents & POLLNVAL) {
        AM_TRACE_AS("qvam_get_event", "poll(): socket closed");
        drop(fd, ch, pick, false);
        return std::string();
      }
      const ssize_t got = fill(c);
      if (got > 0) {
        c.last_bytes = now;
      } else if (got == 0) {
        c.eof = true;  // settled at the top, once what is buffered is delivered
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_read_failure(c, errno);
        drop(fd, ch, pick);
        return std::string();
      }
      continue;
    }

    // The listening socket.
    if (entries[n].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      AM_TRACE_AS("qvam_get_event", "poll(): socket closed");
      return std::string();
    }
    int victim = -1;
    if (n >= static_cast<size_t>(kEvtConnectionsMax)) {
      victim = idle_victim(ch, entries);
      if (victim < 0) {  // everyone has something pending: the new one waits in the backlog
        ch.rest_until = now + std::chrono::milliseconds(kEvtAcceptBackoffMillis);
        continue;
      }
    }
    struct sockaddr_un peer;
    socklen_t peer_len = sizeof peer;
    // Close-on-exec, like every descriptor of the plug-in: the host's children must not inherit
    // the daemon's connection.
    const int accepted = accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      note_accept_failure(ch, now);
      continue;
    }
    AM_TRACE_AS("qvam_get_event", "qvam_get_event() accept done: fd=%d", accepted);
    if (victim >= 0) {
      AM_TRACE_AS("qvam_get_event", "qvam_get_event() %d connections: closing idle fd=%d",
                  kEvtConnectionsMax, ch.conns[static_cast<size_t>(victim)]->fd);
      drop(fd, ch, static_cast<size_t>(victim));
    }
    ch.conns.push_back(std::make_unique<Conn>(accepted, now));
    publish(fd, ch);
    return std::string();
  }
}

}  // namespace

int event_connection(int listen_fd) {
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  auto it = connection_map.find(listen_fd);
  return it == connection_map.end() ? -1 : it->second.front();
}

std::vector<int> event_connections(int listen_fd) {
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  auto it = connection_map.find(listen_fd);
  return it == connection_map.end() ? std::vector<int>() : it->second;
}

bool event_reader_busy(int listen_fd) { return channel_of(listen_fd).turn.busy(); }

void forget_event_channel(int listen_fd) {
  Channel& ch = channel_of(listen_fd);
  if (!ch.turn.try_take()) return;
  HeldTurn held(ch.turn);
  while (!ch.conns.empty()) drop(listen_fd, ch, ch.conns.size() - 1);
  ch.next = 0;
  ch.rest_until = Clock::time_point();
  ch.accept_failed = false;
  ch.unlogged_failures = 0;
}

int do_read(int fd, void* buf, int len) {
  if (len <= 0) return 0;
  Transfer how;
  how.on_short = [](int from, size_t got, size_t missing) {
    AM_TRACE_AS("do_read", "do_read(%d): %d < %d", from, static_cast<int>(got),
                static_cast<int>(missing));
  };
  size_t done = 0;
  switch (read_all(fd, buf, static_cast<size_t>(len), &done, how)) {
    case Io::done:
      return len;
    case Io::ended:
      return 0;
    case Io::failed:
    case Io::deadline:  // none is given
      break;
  }
  return -1;
}

}  // namespace qvam

std::string qvam_get_event(int fd, void* shouldExitChannel, int timeout) {
  try {
    return qvam::get_event(fd, shouldExitChannel, timeout);
  } catch (...) {  // allocation; every resource of the call is released on the way out
    return std::string();
  }
}

std::string qvam_get_ac_event(int fd, void* shouldExitChannel) {
  return qvam_get_event(fd, shouldExitChannel, 5000);
}

std::string qvam_get_dc_event(int, void*) { return std::string(); }

std::string qvam_get_sensor_event(int, void*) { return std::string(); }
