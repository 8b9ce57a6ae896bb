// Connections to the daemon's command socket, the scan mode, the reachability probe and the
// readiness guard.

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "amInterface.h"
#include "qvacore/dom.h"
#include "qvam/limits.h"
#include "qvam/link.h"
#include "qvam/trace.h"

// Opens connections to the daemon's local socket and holds the scan mode that decides whether
// commands are sent. qvam_setup stores the mode first and then probes the daemon by connecting,
// while ready() looks at the mode alone and never at the socket. The mode and the running flag
// share one recursive mutex; the receive timeout is a plain global read atomically for each new
// connection.
int timeoutQvamCommandChannel = 600;
wxString KELTPredefinedProductType;

namespace qvam {

namespace {

// Guards the scan mode and the running flag.
wxMutex scanmode_lock(wxMUTEX_RECURSIVE);
int scanmode = QVAM_SCANMODE_DISABLE;
bool qvam_running = false;

void sleep_seconds(unsigned seconds) {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  // An interrupted nanosleep writes the unslept time back into left, so the loop resumes with the
  // remainder and a signal does not shorten the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// A replaceable pointer, so the waits in qvam_setup can be swapped for another function.
void (*setup_sleep)(unsigned seconds) = sleep_seconds;

wxString get_app_short_name() {
  // An existing document wins even if its value is empty; the predefined type and then "qva" are
  // used only without one.
  if (QvaCore::CDom* dom = QvaCore::CDom::This()) {
    return dom->GetWxString(wxT("app.name.effective.short"));
  }
  if (!KELTPredefinedProductType.empty()) return KELTPredefinedProductType;
  return wxT("qva");
}

wxString command_socket_path() {
  if (get_app_short_name() == wxT("zima"))
    return wxT("/var/opt/Korvane/zim_agent/am/am_cmd_socket");
  return wxT("/var/opt/qv_agent/am/am_cmd_socket");
}

int qvam_connect() { return qvam_connect(nullptr); }

int qvam_connect(int* timeout_seconds) {
  const wxString path = command_socket_path();
  const wxScopedCharBuffer path_bytes = path.utf8_str();
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path_bytes.length() >= sizeof addr.sun_path) {
    AM_TRACE("socket path %s does not fit sun_path", path_bytes.data());
    return -1;
  }
  std::memcpy(addr.sun_path, path_bytes.data(), path_bytes.length());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  const time_t deadline = time(nullptr) + kConnectBudgetSeconds;
  while (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    const time_t now = time(nullptr);
    if (deadline < now) {
      wxLogSysError("amsocket open (%s) failed ", path);
      AM_TRACE("ERROR amsocket open error!");
      if (fd >= 0) close(fd);
      return -1;
    }
    const long left = static_cast<long>(deadline - now);
    AM_TRACE("retry connect to qvam %ld seconds left", left);
    struct timeval wait = {static_cast<time_t>(left), 10 * 1000};
    select(0, nullptr, nullptr, nullptr, &wait);
  }

  fcntl(fd, F_SETFL, flags);
  const int timeout = __atomic_load_n(&timeoutQvamCommandChannel, __ATOMIC_RELAXED);
  AM_TRACE("IPC socket timeout value is [%d].", timeout);
  // The same time-out bounds each send and each read; failures to set it are ignored, the
  // connection is then used without it.
  struct timeval io_timeout = {static_cast<time_t>(timeout), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
  if (timeout_seconds != nullptr) *timeout_seconds = timeout;
  AM_TRACE("connect to qvam fd=%d", fd);
  return fd;
}

bool ready(const char* command) {
  if (qvam_get_scanmode() != QVAM_SCANMODE_DISABLE) return true;
  AM_TRACE_AS(command, "KELT RPC is not ready, skip to send %s.", command);
  return false;
}

}  // namespace qvam

using namespace qvam;

int qvam_get_scanmode() {
  wxMutexLocker lock(scanmode_lock);
  AM_TRACE("get_qvam_scanmode = %d", scanmode);
  return scanmode;
}

int qvam_set_scanmode(int mode) {
  wxMutexLocker lock(scanmode_lock);
  scanmode = mode;
  AM_TRACE("set_qvam_scanmode = %d", scanmode);
  return scanmode;
}

bool qvam_get_qvam_running() {
  // Connects before taking the lock, so that the seconds a failing attempt may take do not hold up
  // threads reading the scan mode.
  const int fd = qvam_connect();
  wxMutexLocker lock(scanmode_lock);
  qvam_running = fd >= 0;
  if (fd >= 0) close(fd);
  AM_TRACE("GetqvamRunning = %d", qvam_running);
  return qvam_running;
}

// The argument is ignored; the flag is set from a fresh probe.
bool qvam_set_qvam_running(bool) { return qvam_get_qvam_running(); }

int qvam_setup(bool am, bool smartScan, bool ac, bool im, bool sensor, bool /*deviceControl*/) {
  if (!am && !ac && !im && !sensor) {
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    return 0;
  }
  // Set before the probe, so ready() lets commands through even while the daemon is still
  // starting.
  qvam_set_scanmode(smartScan ? QVAM_SCANMODE_KITE : QVAM_SCANMODE_NOKITE);
  if (qvam_get_qvam_running()) return 1;
  for (int attempt = 1; attempt <= kSetupAttempts; ++attempt) {
    if (qvam_get_qvam_running()) {
      AM_TRACE("(%d) qv_am is ready for command.", attempt);
      return 1;
    }
    AM_TRACE("(%d) qv_am is not ready for command.", attempt);
    // Ten attempts with 10 seconds after each make about 100 seconds of sleep, plus the connect
    // time. The result is 1 even if no attempt succeeded; 0 means the four features tested above
    // were all off.
    setup_sleep(kSetupSleepSeconds);
  }
  return 1;
}

int qvam_setup(const char* /*config*/, bool am, bool smartScan, bool ac, bool im, bool sensor,
               bool deviceControl) {
  return qvam_setup(am, smartScan, ac, im, sensor, deviceControl);
}
