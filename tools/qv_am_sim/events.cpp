// The event side of the reference daemon: it connects to a plug-in's event socket and writes the
// events that follow the commands it answers, or a flood of events for load tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../flood_body.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "sim.h"

namespace sim {
namespace events {

namespace {

constexpr int kConnectAttempts = 50;  // 5 s in steps of 100 ms
constexpr auto kConnectStep = std::chrono::milliseconds(100);

std::string socket_path;
long flood_count = 0;
long flood_body_size = 200;

// The one connection to the plug-in. Events of all command threads go out whole, one at a time.
std::mutex link_lock;
int link_fd = -1;

int connect_once(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Under link_lock.
bool ensure_connected() {
  if (link_fd < 0) link_fd = connect_retrying(socket_path);
  return link_fd >= 0;
}

// --event-fault: how the daemon breaks its side of the event channel, for checkers.
std::string event_fault;

std::string frame(int32_t type, const std::string& uuid, const std::string& body) {
  QvAmEvtHdr hdr;
  if (event_fault == "type") type = 6;  // not an event type
  qvam::make_evt_hdr(type, uuid.empty() ? nullptr : uuid.c_str(),
                     static_cast<uint32_t>(body.size() + (event_fault == "cut" ? 10 : 0)), &hdr);
  if (event_fault == "uuid") hdr.flags |= QvAmEvtHdr::kGlobal;  // a uuid and the global flag
  unsigned char raw[qvam::kEvtHdrSize];
  qvam::encode_evt_hdr(hdr, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
}

// Sends one event; a connection that the plug-in dropped is replaced once, since events reach
// it again only over a new connection.
bool emit(int32_t type, const std::string& uuid, const std::string& body, bool quiet = false) {
  const std::string bytes = frame(type, uuid, body);
  {
    std::lock_guard<std::mutex> lock(link_lock);
    bool sent = false;
    for (int round = 0; round < 2 && !sent; ++round) {
      if (!ensure_connected()) return false;
      sent = write_all(link_fd, bytes);
      if (!sent) {
        close(link_fd);
        link_fd = -1;
      }
    }
    if (!sent) return false;
    // A daemon that hangs up after every event, or right after a frame it cut short.
    if (event_fault == "close" || event_fault == "cut") {
      close(link_fd);
      link_fd = -1;
    }
  }
  if (!quiet) log_event(type, uuid, body.size());
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The events that follow a command, as the daemon reports its work.
void follow(const Request& request) {
  const std::string& uuid = request.uuid;
  const std::string who = quoted(uuid.empty() ? "global" : uuid);
  switch (request.hdr.code) {
    case QvAmRqHdr::enqueue_scheduled:
    case QvAmRqHdr::enqueue_manual: {
      const char* kind = request.hdr.code == QvAmRqHdr::enqueue_scheduled ? "scheduled" : "manual";
      emit(QvAmEvtHdr::am_event, uuid,
           std::string("{\"event\":\"scan_started\",\"scan\":\"") + kind + "\",\"uuid\":" + who +
               "}");
      emit(QvAmEvtHdr::am_event, uuid,
           std::string("{\"event\":\"scan_results\",\"scan\":\"") + kind + "\",\"uuid\":" + who +
               ",\"scanned\":1284,\"infected\":1,\"quarantined\":1,"
               "\"detections\":[{\"file\":\"/tmp/eicar.com\",\"malware\":\"Eicar_test_file\","
               "\"action\":\"quarantine\"}]}");
      break;
    }
    case QvAmRqHdr::scan_cancel:
      emit(QvAmEvtHdr::am_event, uuid, "{\"event\":\"scan_cancelled\",\"uuid\":" + who + "}");
      break;
    case QvAmRqHdr::ac_build_inventory:
      emit(QvAmEvtHdr::ac_inventory_started, uuid, "{\"uuid\":" + who + "}");
      for (int percent : {25, 50, 75, 100}) {
        emit(QvAmEvtHdr::ac_event, uuid,
             "{\"event\":\"inventory_progress\",\"uuid\":" + who +
                 ",\"percent\":" + std::to_string(percent) + "}");
      }
      emit(QvAmEvtHdr::ac_inventory_completed, uuid,
           "{\"uuid\":" + who + ",\"files\":5120,\"executables\":347}");
      break;
    case QvAmRqHdr::imscan_baseline:
    case QvAmRqHdr::im_build_baseline:
      emit(QvAmEvtHdr::im_baseline_scan_completed, uuid,
           "{\"uuid\":" + who + ",\"entities\":2048}");
      break;
    case QvAmRqHdr::imscan_incremental:
    case QvAmRqHdr::im_scan_for_changes:
      emit(QvAmEvtHdr::im_scan_for_changes_complete, uuid, "{\"uuid\":" + who + ",\"changes\":3}");
      emit(QvAmEvtHdr::im_scan_complete, uuid, "");
      break;
    default:
      break;
  }
}

void flood() {
  long sent = 0;
  for (; sent < flood_count; ++sent) {
    if (!emit(QvAmEvtHdr::am_event, "flood", flood_body(sent, static_cast<size_t>(flood_body_size)),
              true)) {
      break;
    }
  }
  log_line("events: flood done, " + std::to_string(sent) + " events of " +
           std::to_string(flood_body_size) + " body bytes");
}

}  // namespace

// The plug-in may not have created its socket yet: keep trying for a while.
int connect_retrying(const std::string& path) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    const int fd = connect_once(path);
    if (fd >= 0) {
      log_line("events: connected to " + path);
      return fd;
    }
    std::this_thread::sleep_for(kConnectStep);
  }
  log_line("events: cannot connect to " + path + ": " + std::strerror(errno));
  return -1;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void log_event(int32_t type, const std::string& uuid, size_t body_size) {
  char line[256];
  std::snprintf(line, sizeof line, "event type=%d name=%s uuid=%s len=%zu", type,
                qvam::evt_name(type), uuid.empty() ? "global" : uuid.c_str(), body_size);
  log_line(line);
}

void set_socket(const std::string& path) { socket_path = path; }
bool set_fault(const std::string& fault) {
  if (fault != "cut" && fault != "type" && fault != "uuid" && fault != "close") return false;
  event_fault = fault;
  return true;
}
void set_flood(long count) { flood_count = count; }
void set_body_size(long size) { flood_body_size = size; }

// Returns false when the options do not fit together.
bool start() {
  if (socket_path.empty()) {
    if (flood_count > 0) {
      std::fprintf(stderr, "qv_am_sim: --flood needs --events PATH\n");
      return false;
    }
    return true;
  }
  qvam::fill_event_names();
  after_reply = follow;
  log_line("events: sending to " + socket_path);
  if (flood_count > 0) std::thread(flood).detach();
  return true;
}

}  // namespace events
}  // namespace sim
