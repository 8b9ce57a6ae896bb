// Reading the daemon's events. Each call of qvam_get_event waits a bounded time and then does one
// thing on one event socket: accepts the daemon's connection, reads one framed event, or notices
// an error, the time-out or a stop request.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "qvam/amInterface.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "qvam/trace.h"

namespace qvam {

namespace {

struct EvtName {
  int type;
  const char* name;
};

// Types 0, 6, 9 to 15, 22 and 23 have no name.
constexpr EvtName kEvtNames[] = {
    {1, "agent_event"},
    {2, "agent_event"},
    {3, "im_events"},
    {4, "im_scan_complete"},
    {5, "hbx_event"},
    {7, "ac_event"},
    {8, "ac_scan_complete"},
    {16, "sensor_set_xdr_config"},
    {17, "agent_event"},
    {18, "ImBaselineScanCompleted"},
    {19, "ImScanForChangesComplete"},
    {20, "IMEventFQ"},
    {21, "ImPartialBaselineScanCompleted"},
};

// Written by qvam_init while event readers of other threads may already trace with it.
std::atomic<const char*> evt_names[kEvtNameCount];

// The connection map: listening event socket -> the connection accepted on it. Every look-up,
// insertion and removal takes the lock, and nothing else is done while it is held.
std::recursive_mutex connection_map_lock;
std::map<int, int> connection_map;

int mapped_connection(int listen_fd) {
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  auto it = connection_map.find(listen_fd);
  return it == connection_map.end() ? -1 : it->second;
}

void map_connection(int listen_fd, int conn) {
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  connection_map[listen_fd] = conn;
}

void forget_connection(int listen_fd) {
  std::lock_guard<std::recursive_mutex> lock(connection_map_lock);
  connection_map.erase(listen_fd);
}

// Removes the map entry first, then closes: the number is never in the map once it may be reused.
void drop_connection(int listen_fd, int conn) {
  forget_connection(listen_fd);
  close(conn);
}

// Readers of one event socket take turns, so that no event is split between two threads. A turn
// is one call from the poll to the end of the event's read. Turns live as long as the process;
// there is one per listening descriptor number ever used.
// A turn: held by one reader at a time. A mutex and a condition variable rather than a timed
// mutex, whose timed wait ThreadSanitizer cannot follow.
class Turn {
 public:
  bool try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  // Waits until the turn is free or `deadline` passes (never, when `forever`).
  template <class TimePoint>
  bool take(bool forever, TimePoint deadline) {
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

std::mutex turns_lock;
std::unordered_map<int, std::unique_ptr<Turn>> turns;

Turn& turn_of(int listen_fd) {
  std::lock_guard<std::mutex> lock(turns_lock);
  std::unique_ptr<Turn>& turn = turns[listen_fd];
  if (!turn) turn = std::make_unique<Turn>();
  return *turn;
}

enum class Wait { ready, timed_out, shutting_down };

// While another thread holds the turn, a waiter still watches its exit channel, at this interval.
constexpr int kExitCheckMillis = 5;

// Takes the turn within `timeout` ms (negative: no limit), or returns early when the exit channel
// becomes readable. On success `timeout` is what is left of the wait for the poll.
Wait take_turn(Turn& turn, const int* exit_fd, int& timeout) {
  if (turn.try_take()) return Wait::ready;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (exit_fd != nullptr) {
      int slice = kExitCheckMillis;
      if (timeout >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < slice) slice = left > 0 ? static_cast<int>(left) : 0;
      }
      struct pollfd exit_entry = {*exit_fd, POLLIN, 0};
      if (poll(&exit_entry, 1, slice) > 0) return Wait::shutting_down;
      if (turn.try_take()) break;
    } else if (turn.take(timeout < 0, deadline)) {
      break;
    }
    if (timeout >= 0 && Clock::now() >= deadline) return Wait::timed_out;
  }
  if (timeout >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeout = left > 0 ? static_cast<int>(left) : 0;
  }
  return Wait::ready;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Bodies up to this size are read straight into the line that carries them. A larger body gets a
// buffer of its own, which takes memory only as the bytes arrive, whatever length a header
// announces.
constexpr int kBodyInLineMax = 1 << 20;

// The body of one event: read into the line (behind `room` bytes for the uuid text and the
// prefix), or into a buffer of its own.
struct EvtBody {
  std::unique_ptr<char, FreeDeleter> own;
  std::string line;
  size_t room = 0;
  bool in_line = false;
};

// Sizes the line for the room and the body; false when the memory is not there, which the body
// read reports as a failed allocation.
bool size_line(EvtBody& body, size_t size) {
  try {
    body.line.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads one event from the connection; drops the connection when the read fails or ends.
// The line is rendered by the caller once the turn is given back.
bool read_event(int listen_fd, int conn, QvAmEvtHdr& hdr, EvtBody& body) {
  unsigned char raw[kEvtHdrSize];
  const int st = do_read(conn, raw, static_cast<int>(kEvtHdrSize));
  if (st <= 0) {
    const int err = errno;
    if (st < 0) {
      errno = err;
      wxLogSysError("qvam_get_event() read evt_hdr failed: errno=%d(%s)", err, std::strerror(err));
    } else {
      wxLogWarning("qvam_get_event() read evt_hdr failed");
    }
    drop_connection(listen_fd, conn);
    return false;
  }
  decode_evt_hdr(raw, sizeof raw, &hdr);
  const int data_len = static_cast<int>(hdr.data_len);  // a signed count, as the daemon means it
  if (hdr.data_len == 0) {
    AM_TRACE_AS("qvam_get_event", "%d read evt hdr type %d[%s] data_len=%d", conn, hdr.type,
                evt_name(hdr.type), data_len);
    return true;
  }
  int body_st = 0;
  if (data_len > 0) {
    body.in_line = data_len <= kBodyInLineMax && evt_line_room(hdr, &body.room);
    char* into = nullptr;
    if (body.in_line) {
      if (size_line(body, body.room + static_cast<size_t>(data_len))) into = &body.line[body.room];
    } else {
      body.own.reset(static_cast<char*>(std::malloc(static_cast<size_t>(data_len))));
      into = body.own.get();
    }
    if (into != nullptr) {
      body_st = do_read(conn, into, data_len);
    } else {
      errno = ENOMEM;
      body_st = -1;
    }
  }
  if (body_st <= 0) {
    const int err = errno;
    if (body_st < 0) {
      errno = err;
      wxLogSysError("qvam_get_event() read evt_body failed: errno=%d(%s)", err, std::strerror(err));
    } else {
      wxLogWarning("qvam_get_event() read evt_body failed");
    }
    body.own.reset();
    std::string().swap(body.line);
    drop_connection(listen_fd, conn);
    return false;
  }
  AM_TRACE_AS("qvam_get_event", "%d read evt data type %d[%s] data_len=%d", conn, hdr.type,
              evt_name(hdr.type), data_len);
  return true;
}

}  // namespace

void fill_event_names() {
  for (const EvtName& row : kEvtNames) {
    evt_names[row.type].store(row.name, std::memory_order_release);
  }
}

int event_connection(int listen_fd) { return mapped_connection(listen_fd); }

const char* evt_name(int type) {
  if (type < 0 || type >= kEvtNameCount) return "Invalid";
  const char* name = evt_names[type].load(std::memory_order_acquire);
  return name ? name : "Invalid";
}

int do_read(int fd, void* buf, int len) {
  if (len <= 0) return 0;
  char* at = static_cast<char*>(buf);
  int missing = len;
  while (missing > 0) {
    const ssize_t n = read(fd, at, static_cast<size_t>(missing));
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    if (n < missing) AM_TRACE("do_read(%d): %d < %d", fd, static_cast<int>(n), missing);
    at += n;
    missing -= static_cast<int>(n);
  }
  return len;
}

namespace {

std::string get_event(int fd, void* shouldExitChannel, int timeout) {
  const int* exit_fd = static_cast<const int*>(shouldExitChannel);
  Turn& turn = turn_of(fd);
  switch (take_turn(turn, exit_fd, timeout)) {
    case Wait::ready:
      break;
    case Wait::timed_out:
      AM_TRACE_AS("qvam_get_event", "poll(): timed out");
      return std::string();
    case Wait::shutting_down:
      AM_TRACE_AS("qvam_get_event", "poll(): shutting down");
      return std::string();
  }
  HeldTurn held(turn);

  const int conn = mapped_connection(fd);
  struct pollfd entries[2] = {{conn >= 0 ? conn : fd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (exit_fd != nullptr) {
    entries[1].fd = *exit_fd;
    count = 2;
  }
  const int ready = poll(entries, count, timeout);
  if (ready < 0) {
    wxLogError("poll(): error %d", errno);
    return std::string();
  }
  if (ready == 0) {
    AM_TRACE_AS("qvam_get_event", "poll(): timed out");
    return std::string();
  }
  if (count == 2 && entries[1].revents != 0) {
    AM_TRACE_AS("qvam_get_event", "poll(): shutting down");
    return std::string();
  }
  if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
    AM_TRACE_AS("qvam_get_event", "poll(): socket closed");
    if (conn >= 0) drop_connection(fd, conn);
    return std::string();
  }
  if (entries[0].revents == 0) {
    wxLogWarning("poll(): something went worng");
    return std::string();
  }
  if (conn < 0) {
    struct sockaddr_un peer;
    socklen_t peer_len = sizeof peer;
    // Close-on-exec, like every descriptor of the plug-in: the host's children must not inherit
    // the daemon's connection.
    const int accepted =
        accept4(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (accepted < 0) {
      wxLogSysError("qvam_get_event() accept failed");
      return std::string();
    }
    AM_TRACE_AS("qvam_get_event", "qvam_get_event() accept done: fd=%d", accepted);
    map_connection(fd, accepted);
    return std::string();
  }

  QvAmEvtHdr hdr;
  EvtBody body;
  if (!read_event(fd, conn, hdr, body)) return std::string();
  held.give_back();
  if (body.in_line) {
    finish_evt_line(hdr, body.room, body.line);
    return std::move(body.line);
  }
  return do_evt(hdr, body.own.get(), static_cast<int>(hdr.data_len));
}

}  // namespace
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
