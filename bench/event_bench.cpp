// Events per second through qvam_get_event (200-byte bodies, tracing off, an exit channel watched
// as the Lua event loop does) from a writer process, beside a minimal C reader making the same
// poll and two reads per event on the same kind of stream in the same run. The plug-in is
// measured in the two locales a service meets: C.UTF-8 and "C" (started without a locale).
// A third reader, informational, reads the stream in 32 KiB blocks and copies each body into a
// line of its own: the least any buffered reader can cost.
// Page faults per round are printed beside each time; ratio.h pins the allocator's thresholds.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "amInterface.h"
#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "ratio.h"

namespace {

// Measures how fast one process can take events off a Unix stream socket. A forked writer sends
// ready-made batches of identical events without pause, while the parent times one event per
// iteration, either through the plug-in or through a bare poll-and-read loop. The four benchmarks
// share one listening socket, so each starts its own writer, connects, and must end both writer
// and connection before the next one runs.
constexpr size_t kBodySize = 200;
constexpr int kEventsPerWrite = 256;
const char kWorkdir[] = "/var/opt/event-bench/";

// The header is encoded once and the finished event repeated, so the writer spends its time
// sending, not formatting.
std::string batch(size_t body_size) {
  std::string body(body_size, ' ');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  QvAmEvtHdr hdr;
  qvam::make_evt_hdr(QvAmEvtHdr::am_event, "vm-bench", static_cast<uint32_t>(body_size), &hdr);
  unsigned char raw[qvam::kEvtHdrSize];
  qvam::encode_evt_hdr(hdr, raw);
  std::string one = std::string(reinterpret_cast<char*>(raw), sizeof raw) + body;
  std::string out;
  for (int i = 0; i < kEventsPerWrite; ++i) out += one;
  return out;
}

// A daemon process that connects to the event socket and writes events until the reader goes.
pid_t start_writer(const std::string& path, size_t body_size = kBodySize) {
  // Built before the fork, so the child only has to connect and send. The child never returns from
  // here: it leaves through _exit, which skips the exit handlers and stdio buffers inherited from
  // the benchmark process.
  const std::string bytes = batch(body_size);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
  for (;;) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A stream send may take only part of the batch, so the next one resumes at done and event
      // boundaries stay intact. MSG_NOSIGNAL turns a closed reader into an error return instead of
      // SIGPIPE.
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) _exit(0);
      done += static_cast<size_t>(n);
    }
  }
}

void stop_writer(pid_t pid) {
  kill(pid, SIGKILL);
  // Reaps the child; by then its end of the socket is closed, which the plug-in benchmarks wait to
  // see.
  waitpid(pid, nullptr, 0);
}

struct Socket {
  Socket() {
    std::setlocale(LC_ALL, "");
    // A writer killed at the end of a benchmark leaves a frame cut short: its warning is expected.
    wxLog::EnableLogging(false);
    mkdir(kWorkdir, 0755);
    QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", kWorkdir);
    qvam::fill_event_names();
    fd = qvam::create_event_socket("bench");
    path = qvam::event_socket_path("bench");
    if (fd < 0) std::abort();
  }
  int fd;
  std::string path;
};

Socket& event_socket() {
  static Socket s;
  return s;
}

// The plug-in's exit channel, never made readable here.
int* exit_channel() {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe(fds) != 0) std::abort();
  return &fds[0];
}

// Sets the process's locale for one benchmark and puts the environment's back afterwards.
class Locale {
 public:
  explicit Locale(const char* name) { std::setlocale(LC_ALL, name); }
  ~Locale() { std::setlocale(LC_ALL, ""); }
};

// The anchor: poll, read the header, read the body into a fixed buffer.
bool raw_read_event(int conn, char* body_buf, size_t body_max = kBodySize) {
  pollfd p = {conn, POLLIN, 0};
  // A timeout of 5 seconds, a poll error or a hang-up ends the read, even if bytes are still
  // queued.
  if (poll(&p, 1, 5000) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  unsigned char hdr[qvam::kEvtHdrSize];
  size_t got = 0;
  while (got < sizeof hdr) {
    ssize_t n = read(conn, hdr + got, sizeof hdr - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  uint32_t len;
  // The body length sits at byte 60 of the header in host byte order; it is checked against the
  // buffer before any body byte is read.
  std::memcpy(&len, hdr + 60, 4);
  if (len > body_max) return false;
  got = 0;
  while (got < len) {
    ssize_t n = read(conn, body_buf + got, len - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void BM_raw_events(benchmark::State& state) {
  Socket& s = event_socket();
  const pid_t writer = start_writer(s.path);
  const int conn = accept(s.fd, nullptr, nullptr);
  char body[kBodySize];
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      if (!raw_read_event(conn, body)) {
        state.SkipWithError("raw read failed");
        break;
      }
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(writer);
  close(conn);
}

// Informational: a buffered reader, one poll and one read of up to 32 KiB for as many events as
// that brings, each body copied into a line of its own.
void BM_raw_buffered_events(benchmark::State& state) {
  Socket& s = event_socket();
  const pid_t writer = start_writer(s.path);
  const int conn = accept(s.fd, nullptr, nullptr);
  std::string buf(32 << 10, '\0');
  size_t head = 0, tail = 0;
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      auto body_len = [&] {
        uint32_t len;
        std::memcpy(&len, &buf[head + 60], 4);
        return len;
      };
      auto whole = [&] {
        return tail - head >= qvam::kEvtHdrSize && tail - head >= qvam::kEvtHdrSize + body_len();
      };
      bool failed = false;
      while (!whole() && !failed) {
        std::memmove(&buf[0], &buf[head], tail - head);
        tail -= head;
        head = 0;
        pollfd p = {conn, POLLIN, 0};
        const ssize_t n = poll(&p, 1, 5000) == 1 ? read(conn, &buf[tail], buf.size() - tail) : -1;
        failed = n <= 0;
        if (!failed) tail += static_cast<size_t>(n);
      }
      const uint32_t len = failed ? 0 : body_len();
      if (failed || len != kBodySize) {
        state.SkipWithError("buffered read failed");
        break;
      }
      std::string line("vm-bench Am ");
      line.append(&buf[head + qvam::kEvtHdrSize], len);
      head += qvam::kEvtHdrSize + len;
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(writer);
  close(conn);
}

void plugin_events(benchmark::State& state, const char* locale) {
  Locale in(locale);
  Socket& s = event_socket();
  const pid_t writer = start_writer(s.path);
  while (qvam::event_connection(s.fd) < 0) qvam_get_event(s.fd, exit_channel(), 5000);
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      std::string line = qvam_get_event(s.fd, exit_channel(), 5000);
      if (line.size() != std::strlen("vm-bench Am ") + kBodySize) {
        state.SkipWithError("no event line");
        break;
      }
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(writer);
  // The writer is gone: the plug-in delivers what is buffered, notices the end of the stream and
  // drops the connection.
  while (qvam::event_connection(s.fd) >= 0) qvam_get_event(s.fd, exit_channel(), 5000);
}

void BM_plugin_events_utf8(benchmark::State& state) { plugin_events(state, "C.UTF-8"); }
void BM_plugin_events_c(benchmark::State& state) { plugin_events(state, "C"); }

// How the cost grows with the body: the same two readers over bodies of 16 B to 64 KiB.
void BM_raw_events_size(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Socket& s = event_socket();
  const pid_t writer = start_writer(s.path, size);
  const int conn = accept(s.fd, nullptr, nullptr);
  std::string body(size, '\0');
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      if (!raw_read_event(conn, body.data(), size)) {
        state.SkipWithError("raw read failed");
        break;
      }
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  stop_writer(writer);
  close(conn);
}

void BM_plugin_events_size(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Socket& s = event_socket();
  const pid_t writer = start_writer(s.path, size);
  while (qvam::event_connection(s.fd) < 0) qvam_get_event(s.fd, exit_channel(), 5000);
  {
    bench_ratio::Faults faults(state);
    for (auto _ : state) {
      std::string line = qvam_get_event(s.fd, exit_channel(), 5000);
      if (line.size() != std::strlen("vm-bench Am ") + size) {
        state.SkipWithError("no event line");
        break;
      }
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  stop_writer(writer);
  while (qvam::event_connection(s.fd) >= 0) qvam_get_event(s.fd, nullptr, 5000);
}

BENCHMARK(BM_raw_events)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_raw_buffered_events)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_plugin_events_utf8)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_plugin_events_c)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.3);
BENCHMARK(BM_raw_events_size)->RangeMultiplier(16)->Range(16, 64 << 10)->MinTime(0.2);
BENCHMARK(BM_plugin_events_size)->RangeMultiplier(16)->Range(16, 64 << 10)->MinTime(0.2);

}  // namespace

QVSP_BENCH_MAIN({{"BM_plugin_events_utf8", "BM_raw_events", 0.85, false, "C.UTF-8"},
                 {"BM_plugin_events_c", "BM_raw_events", 0.85, false, "C"}})
