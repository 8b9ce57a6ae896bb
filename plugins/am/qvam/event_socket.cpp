// The listening event socket on which the daemon connects to report events.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>

#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/fd.h"
#include "qvam/trace.h"

namespace qvam {

namespace {

constexpr int kEventBacklog = 5;
// What the file-creation mask 002 leaves of a socket file: group-writable, not world-writable.
constexpr mode_t kEventSocketMode = 0775;
constexpr char kDefaultName[] = "am";
constexpr char kSocketPrefix[] = "event_socket_";

}  // namespace

std::string event_socket_path(const char* name) {
  std::string path;
  // The work directory is used as the agent core library gives it, in the locale's encoding.
  if (const QvaCore::CDom* dom = QvaCore::CDom::FromID(nullptr, nullptr)) {
    path = dom->GetPluginWorkdir(std::string());
  }
  path += kSocketPrefix;
  path += name != nullptr ? name : kDefaultName;
  return path;
}

int create_event_socket(const char* name) {
  try {
    const std::string path = event_socket_path(name);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      // A cut path would bind, and unlink, some other file: refuse.
      AM_TRACE_AS("qvam_init", "event socket path %s does not fit sun_path", path.c_str());
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    unlink(path.c_str());  // a socket file left by an earlier run would block the bind
    AM_TRACE_AS("qvam_init", "Creating %s socket", path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    // The process-wide umask is left alone (other threads may be creating files). The socket's
    // own mode bounds the file that bind creates, so it is never more open than 0775; chmod then
    // gives it exactly 0775 whatever the mask took away.
    fchmod(fd.get(), kEventSocketMode);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      wxLogSysError("Error on event socket %s bind: ", path.c_str());
      fd.reset();
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    if (chmod(path.c_str(), kEventSocketMode) != 0) {
      AM_TRACE_AS("qvam_init", "chmod %o of %s failed: errno=%d", kEventSocketMode, path.c_str(),
                  errno);
    }
    listen(fd.get(), kEventBacklog);
    return fd.release();
  } catch (...) {  // allocation of the path
    return -1;
  }
}

}  // namespace qvam
