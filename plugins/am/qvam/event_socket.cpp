// The listening event socket on which the daemon connects to report events.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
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
// The private directory beside the socket's path in which the socket is made. Its name is never
// longer than the socket's own last component ("event_socket_" and the name), so that its path
// with "/s" fits wherever the socket's path fits.
constexpr char kPrivateDirName[] = ".evt-XXXXXX";
constexpr char kSocketInDir[] = "s";

bool fill_address(struct sockaddr_un* addr, const std::string& path) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// A directory of our own, made with mkdtemp beside `path`, opened without following a link and
// checked to be the one made (ours, closed to others): every later step goes through its
// descriptor, so nothing another user does to the names in the work directory can redirect them.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name_ += kPrivateDirName;
    if (mkdtemp(&name_[0]) == nullptr) {
      name_.clear();
      return;
    }
    fd_.reset(open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd_.get() < 0 || fstat(fd_.get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      const int err = fd_.get() < 0 ? errno : EPERM;
      fd_.reset();
      errno = err;
    }
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Removes what is left inside, then the directory, if its name still leads to it.
  ~PrivateDir() {
    const int err = errno;
    if (fd_.get() >= 0) {
      unlinkat(fd_.get(), kSocketInDir, 0);
      struct stat mine, named;
      if (fstat(fd_.get(), &mine) == 0 &&
          fstatat(AT_FDCWD, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        rmdir(name_.c_str());
      }
    } else if (!name_.empty()) {
      rmdir(name_.c_str());
    }
    errno = err;
  }
  bool ok() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  // The address of the socket inside, reached through the directory's descriptor when /proc is
  // there, else through its name.
  bool socket_address(struct sockaddr_un* addr) const {
    char via_fd[64];
    std::snprintf(via_fd, sizeof via_fd, "/proc/self/fd/%d", fd_.get());
    struct stat by_fd, mine;
    const bool proc = stat(via_fd, &by_fd) == 0 && fstat(fd_.get(), &mine) == 0 &&
                      by_fd.st_dev == mine.st_dev && by_fd.st_ino == mine.st_ino;
    return fill_address(addr, (proc ? std::string(via_fd) : name_) + "/" + kSocketInDir);
  }

 private:
  std::string name_;
  UniqueFd fd_;
};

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

// The socket is bound inside a private directory, given its mode there and renamed into place:
// no step acts on a name in the work directory except the final rename, which replaces whatever
// is at the path (a stale socket, a file, a link, never what a link points to) in one step, and
// fails on a directory. The process-wide umask is left alone (other threads may create files).
int create_event_socket(const char* name) {
  try {
    const std::string path = event_socket_path(name);
    struct sockaddr_un addr;
    if (!fill_address(&addr, path)) {
      // A cut path would bind, and replace, some other file: refuse.
      AM_TRACE_AS("qvam_init", "event socket path %s does not fit sun_path", path.c_str());
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    AM_TRACE_AS("qvam_init", "Creating %s socket", path.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    // The socket's own mode bounds the file that bind creates, so it is never more open than
    // 0775; the chmod inside the private directory then makes it exactly 0775.
    fchmod(fd.get(), kEventSocketMode);
    bool made = false;
    {
      PrivateDir dir(path);
      struct sockaddr_un inside;
      made = dir.ok() && dir.socket_address(&inside) &&
             bind(fd.get(), reinterpret_cast<struct sockaddr*>(&inside), sizeof inside) == 0 &&
             fchmodat(dir.fd(), kSocketInDir, kEventSocketMode, 0) == 0 &&
             listen(fd.get(), kEventBacklog) == 0 &&
             renameat(dir.fd(), kSocketInDir, AT_FDCWD, path.c_str()) == 0;
      if (!made) wxLogSysError("Error on event socket %s bind: ", path.c_str());
    }
    if (!made) {
      fd.reset();
      AM_TRACE_AS("qvam_init", "Error on socket creation");
      return -1;
    }
    // A descriptor number handed out again: whatever an earlier socket of that number left in
    // the reader goes.
    forget_event_channel(fd.get());
    return fd.release();
  } catch (...) {  // allocation of the path
    return -1;
  }
}

}  // namespace qvam
