// Start-up and the event channel: qvamctl init runs the plug-in's start-up entry point once;
// qvamctl events creates the event socket through it and prints every event line the daemon
// sends, until SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "ctl.h"
#include "qvam/amInterface.h"

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop(int) { (void)!write(stop_pipe[1], "x", 1); }

// The path the socket was bound to, from the descriptor itself.
std::string bound_path(int fd) {
  sockaddr_un addr = {};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      len <= offsetof(sockaddr_un, sun_path)) {
    return std::string();
  }
  return std::string(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
}

// The NAME of "[--name NAME]" (null when absent); false on a usage error.
bool name_argument(const ctl::Args& args, const char* command, const char** name) {
  *name = nullptr;
  if (args.empty()) return true;
  if (args.size() != 2 || args[0] != "--name") {
    std::fprintf(stderr, "qvamctl: usage: qvamctl %s [--name NAME]\n", command);
    return false;
  }
  *name = args[1].c_str();
  return true;
}

int run_init(const ctl::Args& args) {
  const char* name;
  if (!name_argument(args, "init", &name)) return 2;
  const int fd = qvam_init(name);
  std::printf("timeout %d\n", timeoutQvamCommandChannel);
  if (fd < 0) {
    std::printf("event socket not created\n");
    return 1;
  }
  std::printf("event socket %s\n", bound_path(fd).c_str());
  close(fd);
  return 0;
}

int run_events(const ctl::Args& args) {
  const char* name;
  if (!name_argument(args, "events", &name)) return 2;
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = qvam_init(name);
  if (fd < 0) {
    std::fprintf(stderr, "qvamctl: the event socket could not be created\n");
    return 1;
  }
  const std::string path = bound_path(fd);
  std::printf("event socket %s\n", path.c_str());
  std::fflush(stdout);

  int exit_fd = stop_pipe[0];
  for (;;) {
    const std::string line = qvam_get_event(fd, &exit_fd, 5000);
    if (!line.empty()) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      continue;
    }
    char c;
    if (read(stop_pipe[0], &c, 1) == 1) break;  // a stop request, not a time-out or an accept
  }
  close(fd);
  if (!path.empty()) unlink(path.c_str());
  return 0;
}

}  // namespace

CTL_COMMAND("init", "[--name NAME]",
            "run qvam_init: fill the name tables, read the command time-out from amgblcfg.xml "
            "and create the event socket; print the time-out and the socket's path",
            0, 2, run_init);
CTL_COMMAND("events", "[--name NAME]",
            "create the event socket (qvam_init: work directory + \"event_socket_\" + NAME, "
            "default am), print its path, then each event line as it comes, until SIGINT/SIGTERM",
            0, 2, run_events);
