#pragma once

// An in-process stand-in of the daemon for unit tests. It listens on the command socket path,
// records what each connection sent and answers as a test tells it: well, late, cut short, with
// a wrong sequence number, or not at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amInterface.h"

namespace testing_support {

struct Received {
  QvAmRqHdr hdr{};
  std::string body;
  std::string raw;  // header and body bytes as they arrived
  std::string uuid() const { return std::string(hdr.uuid, strnlen(hdr.uuid, sizeof hdr.uuid)); }
};

struct Reply {
  int32_t status = 0;
  std::string body;
  std::optional<uint32_t> seq;      // default: the request's
  std::optional<int32_t> data_len;  // default: body.size()
  long send_bytes = -1;             // send only this many bytes of header and body, then close
  int delay_ms = 0;                 // wait before answering
  bool hang = false;                // never answer; hold the connection until the daemon stops
  bool reset = false;               // close with a reset instead of answering
  std::optional<std::string> raw;   // send these bytes instead of a reply
  int dribble_ms = 0;               // after `dribble_after` bytes, one byte every dribble_ms
  size_t dribble_after = 0;
};

// The command headers as the daemon reads and writes them, coded here from the layout so that
// the tests do not check the plug-in's codec against itself.
constexpr size_t kRequestHeaderSize = 68;
constexpr size_t kReplyHeaderSize = 12;
// Request header: version 0, seq 4, code 8, uuid 12 (48 bytes), data_len 60, flags 64.
QvAmRqHdr parse_request_header(const unsigned char bytes[kRequestHeaderSize]);
// Reply header: seq 0, status 4, data_len 8.
std::string reply_header_bytes(uint32_t seq, int32_t status, int32_t data_len);

class FakeDaemon {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // Listens on `path` (created with its directories); the default is the command socket path for
  // the current application name. Refuses to run outside the tests' private mount namespace.
  explicit FakeDaemon(std::string path = std::string());
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  void on_request(Handler handler);
  void reply_always(Reply reply);
  // While on, connections are accepted and held without reading a byte, until the peer closes
  // or the daemon stops.
  void hold_unread(bool on) { unread_ = on; }

  std::vector<Received> requests() const;
  size_t connections() const { return connections_.load(); }
  // Waits until `n` requests have been recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `n` connections have been accepted (probes included).
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::string& path() const { return path_; }

 private:
  void accept_loop();
  void serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> unread_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  std::vector<Received> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Every body a reply can have, echoing the request.
Reply ok(int32_t status = 0, std::string body = std::string());

}  // namespace testing_support
