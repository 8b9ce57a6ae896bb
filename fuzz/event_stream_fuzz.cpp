// Arbitrary bytes as one daemon connection's stream, written in pieces of varying size while the
// event reader reads it. Every whole frame comes out as the line do_evt makes of it, in order;
// the stream's end drops the connection; nothing is left open.

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amInterface.h"
#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"

namespace {

int listen_fd = -1;
std::string socket_path;

int open_fds() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

void set_up() {
  std::setlocale(LC_ALL, "C.UTF-8");
  wxLog::EnableLogging(false);  // the reader's warnings are expected here
  qvam::fill_event_names();
  char dir[] = "/tmp/qvsp-event-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", std::string(dir) + "/");
  listen_fd = qvam::create_event_socket("fuzz");
  socket_path = qvam::event_socket_path("fuzz");
  if (listen_fd < 0) abort();
}

// The frames a well-behaved reader takes from the stream, as lines.
std::vector<std::string> expected_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (size - at >= qvam::kEvtHdrSize) {
    QvAmEvtHdr hdr;
    qvam::decode_evt_hdr(data + at, size - at, &hdr);
    at += qvam::kEvtHdrSize;
    const int32_t len = static_cast<int32_t>(hdr.data_len);
    if (len < 0 || static_cast<size_t>(len) > size - at) break;
    lines.push_back(qvam::do_evt(hdr, reinterpret_cast<const char*>(data + at), len));
    at += static_cast<size_t>(len);
  }
  return lines;
}

}  // namespace

// A header may announce up to 2 GiB of body, which the reader allocates before reading; poisoning
// that much shadow memory on every free would slow the run down to a few inputs a second. No
// input is that long, so such a frame can never be whole: let big allocations fail instead, which
// takes the reader's allocation-failure road to the same outcome.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=64:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (listen_fd < 0) set_up();
  if (size == 0) return 0;
  const unsigned step = data[0];
  ++data;
  --size;
  const int fds_before = open_fds();

  int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (connect(daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  if (!qvam_get_event(listen_fd, nullptr, 5000).empty()) abort();  // the accept
  if (qvam::event_connection(listen_fd) < 0) abort();

  std::thread writer([&] {
    size_t at = 0;
    for (unsigned i = 0; at < size; ++i) {
      size_t piece = 1 + (step * 7u + i * 31u) % 200u;
      if (piece > size - at) piece = size - at;
      if (send(daemon, data + at, piece, MSG_NOSIGNAL) <= 0) break;
      at += piece;
      if ((step + i) % 3 == 0) std::this_thread::yield();
    }
    shutdown(daemon, SHUT_WR);  // an end of stream the reader meets while reading, not a hang-up
  });

  const std::vector<std::string> expected = expected_lines(data, size);
  std::vector<std::string> got;
  while (qvam::event_connection(listen_fd) >= 0) {
    std::string line = qvam_get_event(listen_fd, nullptr, 5000);
    if (!line.empty()) got.push_back(std::move(line));
  }
  writer.join();
  close(daemon);
  if (got != expected) abort();
  if (open_fds() != fds_before) abort();
  return 0;
}
