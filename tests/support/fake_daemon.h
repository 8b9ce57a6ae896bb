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

#include "qvam/amInterface.h"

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
};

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
