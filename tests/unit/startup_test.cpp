// Start-up: qvam_init fills the name tables, reads the command time-out and creates the event
// socket; the life-cycle calls change nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "amInterface.h"
#include "capture.h"
#include "qvacore/dom.h"
#include "qvam/event.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

// The directory in which the tests place or remove amgblcfg.xml; the path is fixed, which is why
// the fixture insists on a private /var/opt.
const char kConfigDir[] = "/var/opt/qv_agent/am";

// Uses lstat, so a symbolic link to a socket does not count; a missing path gives false.
bool is_socket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A connected client descriptor, or -1.
int connect_to(const std::string& path) {
  // The caller closes the descriptor. Connecting to a listening Unix socket succeeds once the
  // connection is queued, so no accept is needed on the other side.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection waits on the listening descriptor.
bool pending(int listen_fd) {
  pollfd p = {listen_fd, POLLIN, 0};
  // The zero time-out makes poll report the present state without waiting.
  return poll(&p, 1, 0) == 1;
}

// umask can be read only by setting it, so the mask becomes 0 for a moment and is then put back.
mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Prepares the directories and removes the configuration file, so a test that wants a time-out
// from the file writes it itself. Tests open sockets through init(), which lets TearDown close
// them.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so outside the private
    // environment no test calls qvam_init. ASSERT_STREQ also copes with an unset variable.
    ASSERT_STREQ(std::getenv("QVSP_HERMETIC"), "1") << "needs the private /var/opt";
    // The results are ignored because the directories may exist from an earlier test.
    mkdir("/var/opt/x", 0755);
    mkdir("/var/opt/qv_agent", 0755);
    mkdir(kConfigDir, 0755);
    unlink((std::string(kConfigDir) + "/amgblcfg.xml").c_str());
  }
  // The agent and the time-out are process-wide, so they are put back here; 600 is also the value
  // that applies when there is no configuration file.
  void TearDown() override {
    for (int fd : opened_) close(fd);
    QvaCore::CDom::DestroyAgent();
    timeoutQvamCommandChannel = 600;
  }
  // Remembers only valid descriptors, so a failed start leaves nothing to close.
  int init(const char* name) {
    const int fd = qvam_init(name);
    if (fd >= 0) opened_.push_back(fd);
    return fd;
  }
  std::vector<int> opened_;
};

// The names of two codes before any test of this program has run, whatever order the tests run
// in: taken by a global environment, whose set-up precedes every test.
std::string fresh_rq_name, fresh_evt_name;

class FreshTablesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fresh_rq_name = qvam::rq_name(QvAmRqHdr::enqueue_scheduled);
    fresh_evt_name = qvam::evt_name(18);
  }
};
::testing::Environment* const kFreshTablesEnvironment =
    ::testing::AddGlobalTestEnvironment(new FreshTablesEnvironment);

// The tables are empty until qvam_init fills them.
TEST_F(Startup, FillsBothNameTablesAndReadsTheTimeOut) {
  EXPECT_EQ(fresh_rq_name, "Invalid");
  EXPECT_EQ(fresh_evt_name, "Invalid");
  FILE* file = std::fopen((std::string(kConfigDir) + "/amgblcfg.xml").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("<AmGlobalConfig timeoutQvamCommandChannel=\"30\"/>", file);
  std::fclose(file);
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");

  ASSERT_GE(init(nullptr), 0);
  EXPECT_STREQ(qvam::rq_name(QvAmRqHdr::enqueue_scheduled), "enqueue_scheduled");
  EXPECT_STREQ(qvam::rq_name(51), "reset_blp_failure_count");
  EXPECT_STREQ(qvam::rq_name(21), "Invalid");  // codes without a name stay empty
  EXPECT_STREQ(qvam::evt_name(1), "agent_event");
  EXPECT_STREQ(qvam::evt_name(18), "ImBaselineScanCompleted");
  EXPECT_STREQ(qvam::evt_name(6), "Invalid");
  EXPECT_EQ(timeoutQvamCommandChannel, 30);
}

// The trailing slash of the work directory joins directly with the name: /var/opt/x/ and
// event_socket_am. A null name leads to the ending am. Connecting shows that the socket is not
// just bound but already listening.
TEST_F(Startup, BindsUnderTheAgentsWorkDirectory) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  TraceCapture traces;
  const int fd = init(nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(is_socket("/var/opt/x/event_socket_am"));
  EXPECT_TRUE(traces.contains("Creating /var/opt/x/event_socket_am socket"));
  const int daemon = connect_to("/var/opt/x/event_socket_am");
  EXPECT_GE(daemon, 0);
  EXPECT_TRUE(pending(fd));
  close(daemon);
}

// TearDown destroys the agent after each test, so none exists here. The result is noted and the
// working directory restored before the checks on it, as a failed assertion would leave the test
// with the directory changed.
TEST_F(Startup, WithoutAnAgentBindsInTheCurrentDirectory) {
  mkdir("/var/opt/cwd", 0755);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir("/var/opt/cwd"), 0);
  const int fd = init("vm1");
  const bool bound = is_socket("/var/opt/cwd/event_socket_vm1");
  ASSERT_EQ(chdir(previous), 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(bound);
}

// bind refuses a path that already exists, even a plain file, so both the leftover file and the
// first socket must be unlinked before the new socket can take the name.
TEST_F(Startup, StaleSocketFileIsRemovedAndASecondInitTakesThePath) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  FILE* stale = std::fopen("/var/opt/x/event_socket_stale", "w");
  ASSERT_NE(stale, nullptr);
  std::fclose(stale);
  const int first = init("stale");
  ASSERT_GE(first, 0);
  EXPECT_TRUE(is_socket("/var/opt/x/event_socket_stale"));

  // Again with the same name: a new socket on the same path; the first one stays open but
  // receives no more connections.
  const int second = init("stale");
  ASSERT_GE(second, 0);
  const int daemon = connect_to("/var/opt/x/event_socket_stale");
  ASSERT_GE(daemon, 0);
  EXPECT_TRUE(pending(second));
  EXPECT_FALSE(pending(first));
  close(daemon);
}

TEST_F(Startup, MissingDirectoryFailsWithBothReportsAndTheMaskUnchanged) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/nosuchdir/");
  // Mask and descriptor count are taken before the call, so a failure path that skips restoring
  // the mask or closing the new socket is noticed.
  const mode_t mask_before = current_umask();
  const int fds_before = open_fd_count();
  TraceCapture traces;
  LogCapture log;
  // Neither the default nor a value from a file, so the 600 at the end shows that qvam_init set
  // the time-out although the socket failed.
  timeoutQvamCommandChannel = 77;
  EXPECT_EQ(init(nullptr), -1);
  EXPECT_TRUE(
      log.contains(wxLOG_Error, "Error on event socket /var/opt/nosuchdir/event_socket_am bind: "));
  EXPECT_TRUE(traces.contains("Error on socket creation"));
  EXPECT_EQ(current_umask(), mask_before);
  EXPECT_EQ(open_fd_count(), fds_before);
  // The tables and the time-out (no file: the default) are still taken care of.
  EXPECT_STREQ(qvam::rq_name(QvAmRqHdr::set_config), "set_config");
  EXPECT_EQ(timeoutQvamCommandChannel, 600);
}

TEST_F(Startup, LifeCycleCallsChangeNothing) {
  QvaCore::CDom::CreateAgent()->SetPluginWorkdir("", "/var/opt/x/");
  const int fd = init("life");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qvam_exit(), 0);
  qvam_shutdown();
  qvam_restart();
  qvam_routine_tasks();
  qvam_on_trace_changed();
  qvam_queue_sensor_event("ignored");
  const int daemon = connect_to("/var/opt/x/event_socket_life");
  EXPECT_GE(daemon, 0);
  EXPECT_TRUE(pending(fd));
  close(daemon);
}

// This platform has no device control: qvam_get_dc_status returns 0 and fills nothing, so the
// record keeps every byte the caller put there, whichever flag it holds (a caller that reads the
// record sets it to false first; get_dc_status then shows false).
TEST(DeviceControl, StatusReturnsZeroAndLeavesTheRecordAsPassed) {
  for (bool running : {false, true}) {
    QvDc_Status status;
    status.adapterRunning = running;
    unsigned char before[sizeof status];
    std::memcpy(before, &status, sizeof status);
    EXPECT_EQ(qvam_get_dc_status(status), 0);
    EXPECT_EQ(std::memcmp(&status, before, sizeof status), 0) << "passed " << running;
  }
}

}  // namespace
