#include "fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qvam/link.h"

namespace testing_support {

namespace {

// Creates the parents but not the last component: "/a/b/s" makes "/a" and "/a/b". The search
// starts at 1 to skip the root, and mkdir's result is ignored because a directory may already
// exist.
void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// Reads exactly `len` bytes unless the peer closes or the daemon stops.
bool read_exact(int fd, char* data, size_t len, const std::atomic<bool>& stopping) {
  size_t done = 0;
  while (done < len) {
    struct pollfd p = {fd, POLLIN, 0};
    // The 100 ms limit lets a worker with a silent peer notice the stop flag; a timeout just polls
    // again.
    int r = poll(&p, 1, 100);
    if (stopping.load()) return false;
    if (r <= 0) continue;
    ssize_t n = read(fd, data + done, len - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Holds a connection without reading until the peer closes it or the daemon stops.
void hold(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return;
  }
}

uint32_t u32_at(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

QvAmRqHdr parse_request_header(const unsigned char bytes[kRequestHeaderSize]) {
  QvAmRqHdr hdr{};
  hdr.version = u32_at(bytes + 0);
  hdr.seq = u32_at(bytes + 4);
  hdr.code = static_cast<int32_t>(u32_at(bytes + 8));
  std::memcpy(hdr.uuid, bytes + 12, 48);
  hdr.data_len = u32_at(bytes + 60);
  hdr.flags = u32_at(bytes + 64);
  return hdr;
}

std::string reply_header_bytes(uint32_t seq, int32_t status, int32_t data_len) {
  std::string out;
  put32(out, seq);
  put32(out, static_cast<uint32_t>(status));
  put32(out, static_cast<uint32_t>(data_len));
  return out;
}

Reply ok(int32_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeDaemon::FakeDaemon(std::string path) : path_(std::move(path)) {
  const char* hermetic = std::getenv("QVSP_HERMETIC");
  if (hermetic == nullptr || std::string(hermetic) != "1") {
    throw std::runtime_error("FakeDaemon runs only inside tests/hermetic");
  }
  if (path_.empty()) path_ = std::string(qvam::command_socket_path().utf8_str());
  handler_ = [](const Received&) { return ok(); };
  make_dirs(path_);
  // A socket file left at this path would make bind fail with "address in use".
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("FakeDaemon cannot listen on " + path_ + ": " + strerror(errno));
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() {
  stopping_ = true;
  (void)!write(wake_[1], "x", 1);
  // The acceptor must end before the worker list is taken, since it is the thread that adds to it.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The workers are joined without the lock, because a worker may still need the mutex to record
    // its request.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(path_.c_str());
}

void FakeDaemon::on_request(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeDaemon::reply_always(Reply reply) {
  on_request([reply](const Received&) { return reply; });
}

std::vector<Received> FakeDaemon::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeDaemon::wait_for_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives false when the timeout passes with fewer than n requests recorded.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeDaemon::wait_for_connections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.load() >= n; });
}

void FakeDaemon::accept_loop() {
  while (!stopping_.load()) {
    struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) break;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted under the mutex although it is atomic, so a waiter cannot miss the change between
      // testing its condition and going to sleep.
      connections_++;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
    changed_.notify_all();
  }
}

void FakeDaemon::serve(int fd) {
  if (unread_.load()) {
    hold(fd, stopping_);
    close(fd);
    return;
  }
  Received got;
  char hdr[kRequestHeaderSize];
  if (!read_exact(fd, hdr, sizeof hdr, stopping_)) {  // a probe, or a broken request
    close(fd);
    return;
  }
  got.hdr = parse_request_header(reinterpret_cast<unsigned char*>(hdr));
  got.body.resize(got.hdr.data_len);
  if (got.hdr.data_len > 0 && !read_exact(fd, got.body.data(), got.body.size(), stopping_)) {
    close(fd);
    return;
  }
  got.raw = std::string(hdr, sizeof hdr) + got.body;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(got);
    handler = handler_;
  }
  changed_.notify_all();

  Reply reply = handler(got);
  for (int waited = 0; waited < reply.delay_ms && !stopping_.load(); waited += 10) usleep(10000);
  if (reply.hang) {
    while (!stopping_.load()) usleep(10000);
  } else if (reply.reset) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (reply.raw) {
    write_all(fd, reply.raw->data(), reply.raw->size());
  } else if (!stopping_.load()) {
    std::string out =
        reply_header_bytes(reply.seq.value_or(got.hdr.seq), reply.status,
                           reply.data_len.value_or(static_cast<int32_t>(reply.body.size())));
    out += reply.body;
    if (reply.send_bytes >= 0 && static_cast<size_t>(reply.send_bytes) < out.size()) {
      out.resize(static_cast<size_t>(reply.send_bytes));
    }
    if (reply.dribble_ms <= 0) {
      write_all(fd, out.data(), out.size());
    } else {
      size_t sent = std::min(reply.dribble_after, out.size());
      bool open = write_all(fd, out.data(), sent);
      for (; open && sent < out.size() && !stopping_.load(); ++sent) {
        for (int waited = 0; waited < reply.dribble_ms && !stopping_.load(); waited += 10) {
          usleep(10000);
        }
        open = write_all(fd, out.data() + sent, 1);
      }
    }
  }
  close(fd);
}

}  // namespace testing_support
