// qvam-load: THREADS threads each send COMMANDS mixed commands through the plug-in's command
// sender to a daemon (locked codes and the three unlocked ones), and check every reply against
// its request. Prints a summary and exits 0 when every command succeeded and matched.
//   qvam-load [--threads N] [--commands N] [--seconds S]
//   qvam-load --events N [--name NAME] [--body-size B] [--seconds S]

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../flood_body.h"
#include "amInterface.h"
#include "progress.h"
#include "qvam/command.h"
#include "tool_options.h"

namespace {

// Open descriptors and resident memory of this process.
struct Usage {
  int fds = 0;
  long rss_kb = 0;
};

Usage usage_now() {
  Usage u;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++u.fds;
    closedir(dir);
    --u.fds;
  }
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %ld kB", &u.rss_kb) == 1) break;
    std::fclose(f);
  }
  return u;
}

struct Totals {
  std::atomic<uint64_t> sent{0}, failed{0}, mismatched{0};
};

// One command of the mix; false when the reply does not belong to the request.
bool one(int thread, uint64_t i, Totals& totals) {
  char uuid[48];
  std::snprintf(uuid, sizeof uuid, "load-%d-%llu", thread, static_cast<unsigned long long>(i));
  int status = 0;
  bool matched = true;
  switch (i % 5) {
    case 0: {  // locked, with a reply naming the machine
      qvam::ReplyBody reply;
      status = qvam::query(QvAmRqHdr::scan_status, uuid, reply);
      matched = status != 0 ||
                (reply.data != nullptr &&
                 std::string(reply.data, reply.len).find(std::string("\"") + uuid + "\"") !=
                     std::string::npos);
      break;
    }
    case 1:
      status = qvam::send(QvAmRqHdr::enqueue_scheduled, uuid);
      break;
    case 2:
      status = qvam::send(QvAmRqHdr::notify, uuid, uuid, std::strlen(uuid));
      break;
    case 3:
      status = qvam::send(i % 2 ? QvAmRqHdr::sync_manual : QvAmRqHdr::reco_scan, uuid);
      break;
    default:
      status = qvam::send(QvAmRqHdr::ac_check_running_process, uuid);
      break;
  }
  totals.sent++;
  if (status == -1) totals.failed++;
  if (!matched) totals.mismatched++;
  return status != -1 && matched;
}

// "S s" or, for a run of a fixed time, "S s of T s".
std::string of_seconds(double elapsed, double seconds) {
  std::string text = std::to_string(static_cast<long long>(elapsed)) + " s";
  if (seconds > 0) {
    char total[32];
    std::snprintf(total, sizeof total, " of %g s", seconds);
    text += total;
  }
  return text;
}

// Reads `count` flood events on the event socket `name` and checks that each arrives once, in
// order and whole. Stops after 10 s without an event.
int read_flood(const char* name, long count, size_t body_size, double seconds) {
  const int fd = qvam_init(name);
  if (fd < 0) {
    std::fprintf(stderr, "qvam-load: cannot create the event socket\n");
    return 1;
  }
  std::printf("qvam-load: reading %ld events on %s\n", count, name);
  std::fflush(stdout);
  std::atomic<long> next{0}, garbled{0};
  long idle_ms = 0;
  tool::Progress shown([&](double elapsed) {
    return "qvam-load: " + std::to_string(next.load()) + " of " + std::to_string(count) +
           " events read, " + std::to_string(garbled.load()) + " garbled or out of order, " +
           of_seconds(elapsed, seconds);
  });
  Usage before;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (next < count && idle_ms < 10000 &&
         (seconds <= 0 || std::chrono::steady_clock::now() < until)) {
    const std::string line = qvam_get_event(fd, nullptr, 1000);
    if (line.empty()) {
      idle_ms += 1000;
      continue;
    }
    idle_ms = 0;
    if (next == 0) before = usage_now();
    const std::string want = "flood Am " + flood_body(next, body_size);
    if (line != want) ++garbled;
    ++next;
  }
  shown.stop();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = usage_now();
  std::printf("qvam-load: %ld of %ld events read in %.1f s (%.0f/s), %ld garbled or out of order\n",
              next.load(), count, took, static_cast<double>(next) / took, garbled.load());
  std::printf("qvam-load: descriptors %d -> %d, resident memory %ld kB -> %ld kB\n", before.fds,
              after.fds, before.rss_kb, after.rss_kb);
  return (next == count || seconds > 0) && next > 0 && garbled == 0 ? 0 : 1;
}

const tool::Program kProgram = {
    "qvam-load",
    {"[--threads N] [--commands N] [--seconds S]",
     "--events N [--name NAME] [--body-size B] [--seconds S]"},
    "Sends mixed commands (codes 7, 3, 19 under the command lock; 5, 18, 30 without it)\n"
    "from N threads to the daemon through the plug-in's command sender and checks each\n"
    "reply against its request; or creates the event socket NAME and reads N flood\n"
    "events of qv_am_sim --flood, checking that each comes once, in order and whole.",
    {{"threads", "N", "sending threads, 1 to 4096 (default 32)"},
     {"commands", "N", "commands of each thread, 1 or more (default 10000)"},
     {"seconds", "S", "run for S seconds instead of a fixed count (events: read for S seconds)"},
     {"events", "N", "read N flood events instead of sending commands"},
     {"name", "NAME", "with --events: the event socket's name (default load)"},
     {"body-size", "B", "with --events: the body bytes of each flood event (default 200)"}},
    "Exit status: 0 when every command succeeded and matched (every event came once, in\n"
    "order and whole), 1 otherwise, 2 on a usage error.",
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 32;
  long long commands = 10000;
  double seconds = 0;    // > 0: run for this long instead of a fixed count
  long long events = 0;  // > 0: read this many flood events instead of sending commands
  std::string name = "load";
  long long body_size = 200;
  const std::vector<std::string> operands =
      tool::parse(kProgram, argc, argv, [&](const std::string& option, const char* value) {
        if (option == "threads") {
          threads = static_cast<int>(tool::integer(option, value, 1, 4096));
        } else if (option == "commands") {
          commands = tool::integer(option, value, 1, 1LL << 40);
        } else if (option == "seconds") {
          seconds = tool::decimal(option, value, 0.001, 1e9);
        } else if (option == "events") {
          events = tool::integer(option, value, 1, 1LL << 40);
        } else if (option == "name") {
          name = value;
        } else if (option == "body-size") {
          body_size = tool::integer(option, value, 1, 64LL << 20);
        }
      });
  if (!operands.empty()) tool::usage_error(kProgram, "unexpected argument " + operands[0]);
  if (events > 0) {
    return read_flood(name.c_str(), static_cast<long>(events), static_cast<size_t>(body_size),
                      seconds);
  }
  timeoutQvamCommandChannel = 30;
  Totals totals;
  const unsigned long long all = static_cast<unsigned long long>(threads) * commands;
  tool::Progress shown([&](double elapsed) {
    std::string text = "qvam-load: " + std::to_string(totals.sent.load());
    if (seconds <= 0) text += " of " + std::to_string(all);
    return text + " commands from " + std::to_string(threads) + " threads, " +
           std::to_string(totals.failed.load()) + " failed, " +
           std::to_string(totals.mismatched.load()) + " mismatched, " +
           of_seconds(elapsed, seconds);
  });
  // Warm up once so that the first figures include what the first command allocates for good.
  Totals warm_up;
  if (!one(0, 0, warm_up)) {
    shown.stop();
    std::fprintf(stderr, "qvam-load: the daemon does not answer\n");
    return 1;
  }
  const Usage before = usage_now();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (uint64_t i = 0; seconds > 0 ? std::chrono::steady_clock::now() < until
                                       : i < static_cast<uint64_t>(commands);
           ++i) {
        one(t, i, totals);
      }
    });
  }
  for (auto& w : workers) w.join();
  shown.stop();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "qvam-load: %d threads, %llu commands in %.1f s (%.0f/s), %llu failed, %llu "
      "mismatched\n",
      threads, static_cast<unsigned long long>(totals.sent.load()), took,
      static_cast<double>(totals.sent.load()) / took,
      static_cast<unsigned long long>(totals.failed.load()),
      static_cast<unsigned long long>(totals.mismatched.load()));
  const Usage after = usage_now();
  std::printf("qvam-load: descriptors %d -> %d, resident memory %ld kB -> %ld kB\n", before.fds,
              after.fds, before.rss_kb, after.rss_kb);
  return totals.failed == 0 && totals.mismatched == 0 ? 0 : 1;
}
