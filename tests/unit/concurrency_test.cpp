// Event readers and command senders at work at the same time, in one process: no event is lost,
// repeated or split between readers, and every command is answered.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "amInterface.h"
#include "fake_daemon.h"
#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

constexpr int kEvents = 3000;

void write_events(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (int i = 0; i < kEvents; ++i) {
    const std::string body = "event " + std::to_string(i) + std::string(100 + i % 200, '.');
    QvAmEvtHdr hdr;
    qvam::make_evt_hdr(QvAmEvtHdr::am_event, "vm-c", static_cast<uint32_t>(body.size()), &hdr);
    unsigned char raw[qvam::kEvtHdrSize];
    qvam::encode_evt_hdr(hdr, raw);
    std::string frame = std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
    // Written in two pieces so that readers meet frames in every state.
    const size_t cut = (i * 37) % frame.size();
    ASSERT_EQ(send(fd, frame.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    ASSERT_EQ(send(fd, frame.data() + cut, frame.size() - cut, MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size() - cut));
  }
  // Keep the connection until the readers are done; closing would end it early.
  char c;
  (void)!read(fd, &c, 1);
  close(fd);
}

TEST(Concurrency, EventReadersAndCommandsAtOnce) {
  qvam::fill_request_names();
  qvam::fill_event_names();
  qvam_set_scanmode(QVAM_SCANMODE_KITE);
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/");
  const int listen_fd = qvam::create_event_socket("conc");
  ASSERT_GE(listen_fd, 0);
  FakeDaemon daemon;

  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  // The readers stop when every event has come, or when none has come for kQuiet (an event was
  // lost): then the test reports which, rather than waiting for the time-out of the test run.
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::seconds(20);
  std::atomic<Clock::rep> last_line{Clock::now().time_since_epoch().count()};
  auto quiet = [&] {
    return Clock::now() - Clock::time_point(Clock::duration(last_line.load())) > kQuiet;
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done && !quiet()) {
        std::string line = qvam_get_event(listen_fd, nullptr, 100);
        if (line.empty()) continue;
        last_line = Clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> lock(lines_mutex);
        lines.push_back(line);
        if (lines.size() == kEvents) done = true;
      }
    });
  }
  std::atomic<int> failed{0};
  for (int c = 0; c < 6; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 150; ++i) {
        const int code = (i + c) % 3 == 0 ? QvAmRqHdr::reco_scan : QvAmRqHdr::scan_cancel;
        if (qvam::qvamipc_dorq_vm(code, nullptr, 0, "vm-c") != 0) failed++;
      }
    });
  }
  std::thread writer(write_events, "/var/opt/event_socket_conc");
  for (auto& t : threads) t.join();
  shutdown(qvam::event_connection(listen_fd), SHUT_RDWR);
  writer.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(daemon.requests().size(), 900u);
  if (lines.size() != static_cast<size_t>(kEvents)) {
    std::vector<bool> seen(kEvents, false);
    for (const std::string& line : lines) {
      const size_t at = line.find("event ");
      if (at == std::string::npos) continue;
      const int n = std::atoi(line.c_str() + at + 6);
      if (n >= 0 && n < kEvents) seen[n] = true;
    }
    std::string missing;
    int count = 0;
    for (int i = 0; i < kEvents; ++i) {
      if (seen[i]) continue;
      if (++count <= 20) missing += " " + std::to_string(i);
    }
    FAIL() << lines.size() << " of " << kEvents << " lines within " << kQuiet.count()
           << " s of the last one; " << count << " events missing:" << missing
           << (count > 20 ? " ..." : "");
  }
  // Each event once and whole; with several readers the order of the lines may interleave only
  // as the readers took their turns, which the numbers tell.
  std::vector<int> numbers;
  for (const std::string& line : lines) {
    const size_t at = line.find("event ");
    ASSERT_NE(at, std::string::npos) << line;
    const int n = std::stoi(line.substr(at + 6));
    const size_t dots = line.size() - line.find('.', at);
    EXPECT_EQ(dots, static_cast<size_t>(100 + n % 200)) << line;
    numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(numbers[i], i);
  close(listen_fd);
  QvaCore::CDom::DestroyAgent();
}

}  // namespace
