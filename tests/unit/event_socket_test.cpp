// The listening event socket: its path, a stale file, the socket file's mode, failures, backlog,
// and a local user racing symlinks in at the path.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "qvacore/dom.h"
#include "qvam/event.h"

using namespace testing_support;

namespace {

// Creates listening event sockets on the real file system and checks the file, the descriptor, the
// traces and the logs that result. The tests that need a directory set it on the agent before
// calling create_event_socket, then look at the file with is_socket or play the daemon through
// connect_to. Agent, umask and current directory belong to the whole process, so a test that
// changes one has to put it back. The fixture compares the open descriptor count around each test,
// so a test must close what it opened.
mode_t current_umask() {
  // umask has no read-only form: the mask is 0 for a moment and is put back by the next call.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool is_socket(const std::string& path, mode_t* mode = nullptr) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a socket counts as no socket. On false,
  // *mode is not written.
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (mode) *mode = st.st_mode & 07777;
  return true;
}

int connect_to(const std::string& path, bool nonblocking = false) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The backlog test reads errno after a -1, so nothing added on this path may overwrite what
  // connect left there.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Entries of `dir` whose names begin with ".evt-": the private directories the socket is made in.
int private_dirs_left(const char* dir) {
  int count = 0;
  if (DIR* d = opendir(dir)) {
    while (struct dirent* e = readdir(d))
      if (std::strncmp(e->d_name, ".evt-", 5) == 0) ++count;
    closedir(d);
  }
  return count;
}

class EventSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/var/opt/x", 0755);
    fds_before_ = open_fd_count();
  }
  void TearDown() override {
    // Without this the work directory set by one test would still be in force in the next, and the
    // tests that expect a bare relative path would fail.
    QvaCore::CDom::DestroyAgent();
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
  int fds_before_ = 0;
};

TEST_F(EventSocketTest, PathIsTheWorkDirectoryThenEventSocketThenTheName) {
  EXPECT_EQ(qvam::event_socket_path(nullptr), "event_socket_am");
  EXPECT_EQ(qvam::event_socket_path("vm1"), "event_socket_vm1");
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  EXPECT_EQ(qvam::event_socket_path(nullptr), "/var/opt/x/event_socket_am");
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x");  // no separator is added
  EXPECT_EQ(qvam::event_socket_path("vm1"), "/var/opt/xevent_socket_vm1");
}

TEST_F(EventSocketTest, BindsUnderTheWorkDirectoryAndAcceptsTheDaemon) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  TraceCapture traces;
  const int fd = qvam::create_event_socket(nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(is_socket("/var/opt/x/event_socket_am"));
  EXPECT_TRUE(traces.contains("Creating /var/opt/x/event_socket_am socket"));
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  const int daemon = connect_to("/var/opt/x/event_socket_am");
  ASSERT_GE(daemon, 0);
  // The first call takes the waiting connection and has no event text to return. After the daemon
  // closes, the second call notices and drops the connection, so event_connection goes back to -1
  // and only fd is left to close.
  EXPECT_EQ(qvam_get_event(fd, nullptr, 2000), "");
  EXPECT_GE(qvam::event_connection(fd), 0);
  close(daemon);
  EXPECT_EQ(qvam_get_event(fd, nullptr, 2000), "");
  EXPECT_EQ(qvam::event_connection(fd), -1);
  close(fd);
}

TEST_F(EventSocketTest, WithoutAnAgentTheSocketIsInTheCurrentDirectory) {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir("/var/opt/x"), 0);
  const int fd = qvam::create_event_socket("vm1");
  // EXPECT, not ASSERT: a failure must still reach the chdir back, or later tests would run in the
  // wrong directory.
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(is_socket("/var/opt/x/event_socket_vm1"));
  if (fd >= 0) close(fd);
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(EventSocketTest, AStaleFileIsRemovedFirst) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  const int earlier = qvam::create_event_socket("stale");
  ASSERT_GE(earlier, 0);
  close(earlier);  // the file stays behind, as after a crash
  ASSERT_TRUE(is_socket("/var/opt/x/event_socket_stale"));
  const int fd = qvam::create_event_socket("stale");
  ASSERT_GE(fd, 0);
  close(fd);

  // A plain file in the way goes too.
  int file = open("/var/opt/x/event_socket_file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  const int fd2 = qvam::create_event_socket("file");
  ASSERT_GE(fd2, 0);
  EXPECT_TRUE(is_socket("/var/opt/x/event_socket_file"));
  close(fd2);
}

TEST_F(EventSocketTest, SocketFileIsGroupWritableWhateverTheMaskAndTheMaskIsUntouched) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  const mode_t saved = umask(022);
  // A file created with mode 0777 would come out as 0755, 0700, 0777 and 0775 under these masks,
  // so only the last one gives the expected mode by itself.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    const int fd = qvam::create_event_socket("mode");
    ASSERT_GE(fd, 0);
    mode_t mode = 0;
    ASSERT_TRUE(is_socket("/var/opt/x/event_socket_mode", &mode));
    EXPECT_EQ(mode, 0775u);
    EXPECT_EQ(current_umask(), mask);
    close(fd);
  }
  umask(saved);
}

TEST_F(EventSocketTest, ADirectoryAtThePathIsLeftAloneAndGivesMinusOne) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  ASSERT_EQ(mkdir("/var/opt/x/event_socket_dir", 0700), 0);
  LogCapture logs;
  EXPECT_EQ(qvam::create_event_socket("dir"), -1);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(
      logs.records()[0].text.rfind("Error on event socket /var/opt/x/event_socket_dir bind: ", 0),
      0u)
      << logs.records()[0].text;
  struct stat st;
  ASSERT_EQ(lstat("/var/opt/x/event_socket_dir", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(private_dirs_left("/var/opt/x"), 0);
  rmdir("/var/opt/x/event_socket_dir");
}

TEST_F(EventSocketTest, BindFailureIsLoggedTracedAndLeavesNothingOpen) {
  // The directory does not exist, so bind fails after the socket was opened; TearDown's descriptor
  // count shows whether it was closed.
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/missing/");
  const mode_t mask_before = current_umask();
  TraceCapture traces;
  LogCapture logs;
  EXPECT_EQ(qvam::create_event_socket(nullptr), -1);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, wxLOG_Error);
  EXPECT_EQ(logs.records()[0].text.rfind(
                "Error on event socket /var/opt/missing/event_socket_am bind: ", 0),
            0u)
      << logs.records()[0].text;
  const std::vector<std::string> expected = {"Creating /var/opt/missing/event_socket_am socket",
                                             "Error on socket creation"};
  EXPECT_EQ(traces.messages(), expected);
  EXPECT_EQ(current_umask(), mask_before);
}

TEST_F(EventSocketTest, APathThatDoesNotFitIsRefusedAndNothingIsRemoved) {
  // 108 bytes with its NUL do not fit sun_path: a cut path would name another file.
  const std::string dir = "/var/opt/x/";
  // 108 - 11 - 13 leaves 84 letters, which makes the whole path 108 characters before its NUL.
  const std::string name(108 - dir.size() - std::string("event_socket_").size(), 'n');
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", dir);
  ASSERT_EQ(qvam::event_socket_path(name.c_str()).size(), 108u);
  const std::string cut = qvam::event_socket_path(name.c_str()).substr(0, 107);
  int file = open(cut.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  TraceCapture traces;
  EXPECT_EQ(qvam::create_event_socket(name.c_str()), -1);
  EXPECT_TRUE(traces.contains("Error on socket creation"));
  struct stat st;
  // Had the path been cut to 107 characters, removing a stale file would have deleted this one.
  EXPECT_EQ(stat(cut.c_str(), &st), 0) << "the file at the cut path is left alone";
  // The 107-character path tried next is this same path, so the plain file goes first.
  unlink(cut.c_str());

  // 107 bytes fit.
  const int fd = qvam::create_event_socket(name.substr(1).c_str());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(EventSocketTest, BacklogHoldsFiveWaitingDaemons) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  const int fd = qvam::create_event_socket("backlog");
  ASSERT_GE(fd, 0);
  // Linux queues backlog + 1 connections on a Unix socket; the next one would block.
  std::vector<int> clients;
  int refused_at = -1;
  for (int i = 0; i < 10; ++i) {
    const int c = connect_to("/var/opt/x/event_socket_backlog", true);
    if (c < 0) {
      EXPECT_EQ(errno, EAGAIN);
      refused_at = i;
      break;
    }
    clients.push_back(c);
  }
  // Indexes 0 to 5 connect, which is a backlog of 5 plus one, and the seventh attempt at index 6
  // gets EAGAIN. The sockets are non-blocking because a blocking connect would hang here.
  EXPECT_EQ(refused_at, 6);
  for (int c : clients) close(c);
  close(fd);
}

// A user who can write to the work directory keeps swapping a symlink to a root-only file in at
// the socket's path while start-up runs again and again as root: the file's mode never changes,
// every start-up succeeds, and no private directory is left behind. In a sticky directory and in
// one without the sticky bit.
TEST_F(EventSocketTest, ASymlinkRacerNeverChangesAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the racer as nobody";
  const uid_t nobody = 65534;
  const char target[] = "/var/opt/race-target";
  const int made = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(chmod(target, 0600), 0);
  for (mode_t dir_mode : {mode_t{01777}, mode_t{0777}}) {
    SCOPED_TRACE(dir_mode);
    const char dir[] = "/var/opt/race";
    mkdir(dir, 0);
    ASSERT_EQ(chmod(dir, dir_mode), 0);
    QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/race/");
    const char path[] = "/var/opt/race/event_socket_race";
    const char tmp[] = "/var/opt/race/link.tmp";

    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {  // only system calls from here on
      close(report[0]);
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      if (geteuid() != nobody) _exit(2);
      unsigned long counts[2] = {0, 0};  // attempts, swaps made
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) {
        ++counts[0];
        unlink(tmp);
        if (symlink(target, tmp) == 0 && rename(tmp, path) == 0) ++counts[1];
      }
      if (write(report[1], counts, sizeof counts) != sizeof counts) _exit(3);
      _exit(0);
    }
    close(report[1]);

    int inits = 0, failed = 0;
    bool mode_changed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2900);
    LogCapture quiet;
    while (std::chrono::steady_clock::now() < until) {
      const int fd = qvam::create_event_socket("race");
      ++inits;
      if (fd < 0) {
        ++failed;
      } else {
        close(fd);
      }
      struct stat st;
      ASSERT_EQ(stat(target, &st), 0);
      if ((st.st_mode & 07777) != 0600) {
        mode_changed = true;
        break;
      }
    }
    unsigned long counts[2] = {0, 0};
    EXPECT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(racer, &status, 0), racer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "racer status " << status;
    EXPECT_GT(counts[0], 1000u) << "the racer raced";
    // In the sticky directory the path, root's from the first start-up on, is never free for the
    // racer's rename; without the sticky bit the racer's links do land there.
    if ((dir_mode & S_ISVTX) == 0) {
      EXPECT_GT(counts[1], 100u) << "links swapped in";
    }
    EXPECT_GT(inits, 100);
    EXPECT_FALSE(mode_changed) << "the root-only file's mode changed after " << inits << " inits";
    EXPECT_EQ(failed, 0) << "of " << inits << " inits";
    EXPECT_EQ(private_dirs_left(dir), 0);
    std::printf(
        "[ race     ] directory %o: %d start-ups (%d failed), racer %lu attempts, %lu links "
        "swapped in\n",
        static_cast<unsigned>(dir_mode), inits, failed, counts[0], counts[1]);
    unlink(path);
    unlink(tmp);
    rmdir(dir);
  }
  unlink(target);
}

}  // namespace
