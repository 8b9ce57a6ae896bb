// Socket path selection, the scan mode, the reachability probe, qvam_setup and the guard.

#include <gtest/gtest.h>

#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvacore/dom.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

// The scan mode, the product type string, the agent object and the sleep hook outlive a single
// test, so they are reset around each one. A test therefore starts with scanning disabled, no
// product type and no agent.
class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    KELTPredefinedProductType.clear();
    QvaCore::CDom::DestroyAgent();
  }
  void TearDown() override {
    QvaCore::CDom::DestroyAgent();
    KELTPredefinedProductType.clear();
    qvam::setup_sleep = saved_sleep_;
  }
  // Initialized when the fixture is constructed, before a test body can replace the hook, so
  // TearDown restores the original function.
  void (*saved_sleep_)(unsigned) = qvam::setup_sleep;
};

TEST_F(ReadinessTest, ApplicationNameChoosesTheSocketDirectory) {
  const std::string zim = "/var/opt/Korvane/zim_agent/am/am_cmd_socket";
  const std::string qv = "/var/opt/qv_agent/am/am_cmd_socket";
  struct Case {
    bool dom;
    const char* key;   // app.name.effective.short of the agent object
    const char* kelt;  // KELTPredefinedProductType
    const char* name;
    std::string path;
  };
  // The match is exact: "Zima" and "zimax" both get the default directory. An existing agent wins
  // even with an empty name, so "zima" in KELTPredefinedProductType is ignored in the fourth row.
  // Without an agent that string is used, and "qva" when it is empty.
  const Case cases[] = {
      {true, "zima", "", "zima", zim},   {true, "Zima", "", "Zima", qv},
      {true, "zimax", "", "zimax", qv},  {true, "", "zima", "", qv},
      {false, "", "", "qva", qv},        {false, "", "zima", "zima", zim},
      {false, "", "other", "other", qv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.kelt);
    QvaCore::CDom::DestroyAgent();
    if (c.dom) QvaCore::CDom::CreateAgent()->SetWxString("app.name.effective.short", c.key);
    KELTPredefinedProductType = c.kelt;
    EXPECT_EQ(std::string(qvam::get_app_short_name().utf8_str()), c.name);
    EXPECT_EQ(std::string(qvam::command_socket_path().utf8_str()), c.path);
  }
}

TEST_F(ReadinessTest, TheNameIsLookedUpForEveryConnection) {
  FakeDaemon qv;  // at the default directory
  // The name has to change between the two constructions, so that the daemons listen in different
  // directories.
  QvaCore::CDom::CreateAgent()->SetWxString("app.name.effective.short", "zima");
  FakeDaemon zim;
  // Scanning is still disabled here, yet the request goes out: the guard that stops
  // qvam_scan_cancel does not hold back this call.
  EXPECT_EQ(qvam_scan_enqueue_scheduled("vm"), 0);
  QvaCore::CDom::This()->SetWxString("app.name.effective.short", "qva");
  EXPECT_EQ(qvam_scan_enqueue_scheduled("vm"), 0);
  EXPECT_EQ(zim.requests().size(), 1u);
  EXPECT_EQ(qv.requests().size(), 1u);
}

TEST_F(ReadinessTest, ScanModeIsStoredUncheckedAndOpensTheGuard) {
  FakeDaemon daemon;
  TraceCapture traces;
  // A skipped call also returns 0, so only the connection count and the trace tell it apart from a
  // sent one.
  EXPECT_EQ(qvam_scan_cancel("vm"), 0);
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_TRUE(traces.contains("KELT RPC is not ready, skip to send qvam_scan_cancel."));
  // The record must carry the name of the guarded call, not that of a shared helper.
  for (const auto& r : traces.records()) {
    if (r.message.rfind("KELT RPC", 0) == 0) {
      EXPECT_EQ(r.function, "qvam_scan_cancel");
    }
  }

  EXPECT_EQ(qvam_set_scanmode(7), 7);
  EXPECT_EQ(qvam_get_scanmode(), 7);
  EXPECT_TRUE(traces.contains("set_qvam_scanmode = 7"));
  EXPECT_TRUE(traces.contains("get_qvam_scanmode = 7"));
  EXPECT_EQ(qvam_scan_cancel("vm"), 0);
  EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(ReadinessTest, ProbeConnectsWithoutSendingAndRecordsTheResult) {
  {
    // The scope ends the daemon, so the probe after it finds nobody listening.
    FakeDaemon daemon;
    TraceCapture traces;
    EXPECT_TRUE(qvam_set_qvam_running(false));  // the argument is ignored
    EXPECT_TRUE(qvam_get_qvam_running());
    EXPECT_TRUE(traces.contains("GetqvamRunning = 1"));
    // The setter and the getter each probe once, which makes two connections.
    EXPECT_TRUE(daemon.wait_for_connections(2));
    EXPECT_TRUE(daemon.requests().empty());
  }
  TraceCapture traces;
  EXPECT_FALSE(qvam_get_qvam_running());
  EXPECT_TRUE(traces.contains("GetqvamRunning = 0"));
}

TEST_F(ReadinessTest, SetupWithoutFeaturesDisablesAndDoesNotProbe) {
  FakeDaemon daemon;
  // Start from another mode, so that finding DISABLE afterwards proves setup wrote it.
  qvam_set_scanmode(QVAM_SCANMODE_KITE);
  // The second flag, smart, is no feature by itself: alone it leaves scanning disabled.
  EXPECT_EQ(qvam_setup(false, true, false, false, false, true), 0);
  EXPECT_EQ(qvam_get_scanmode(), QVAM_SCANMODE_DISABLE);
  EXPECT_EQ(qvam_setup("<AmGlobalConfig/>", false, false, false, false, false, false), 0);
  EXPECT_EQ(daemon.connections(), 0u);
}

TEST_F(ReadinessTest, SetupChoosesTheModeAndReturnsAtOnceWhenTheDaemonIsUp) {
  struct Case {
    bool am, smart, ac, im, sensor;
    int mode;
  };
  // Any one of am, ac, im or sensor enables scanning; smart then only picks KITE over NOKITE.
  const Case cases[] = {
      {true, true, false, false, false, QVAM_SCANMODE_KITE},
      {true, false, false, false, false, QVAM_SCANMODE_NOKITE},
      {false, false, false, true, false, QVAM_SCANMODE_NOKITE},
      {false, true, true, false, false, QVAM_SCANMODE_KITE},
      {false, false, false, false, true, QVAM_SCANMODE_NOKITE},
  };
  FakeDaemon daemon;
  TraceCapture traces;
  for (const Case& c : cases) {
    EXPECT_EQ(qvam_setup(c.am, c.smart, c.ac, c.im, c.sensor, false), 1);
    EXPECT_EQ(qvam_get_scanmode(), c.mode);
  }
  // Five rows with one successful probe each.
  EXPECT_TRUE(daemon.wait_for_connections(5));
  for (const auto& m : traces.messages()) EXPECT_EQ(m.find("ready for command"), std::string::npos);
}

TEST_F(ReadinessTest, SetupWaitsForADaemonThatComesUpLate) {
  std::unique_ptr<FakeDaemon> daemon;
  // The hook is a plain function pointer, so its lambda cannot capture and reaches the test's data
  // through statics. They keep their values if the test is repeated in one process, hence the
  // resets.
  static std::vector<unsigned> sleeps;
  static std::unique_ptr<FakeDaemon>* late;
  sleeps.clear();
  late = &daemon;
  qvam::setup_sleep = [](unsigned s) {
    sleeps.push_back(s);
    // Probes 1 and 2 fail, the second sleep starts the daemon, and probe 3 succeeds.
    if (sleeps.size() == 2) *late = std::make_unique<FakeDaemon>();
  };
  TraceCapture traces;
  EXPECT_EQ(qvam_setup(true, false, false, false, false, false), 1);
  EXPECT_EQ(qvam_get_scanmode(), QVAM_SCANMODE_NOKITE);
  EXPECT_EQ(sleeps, (std::vector<unsigned>{10, 10}));
  EXPECT_TRUE(traces.contains("(1) qv_am is not ready for command."));
  EXPECT_TRUE(traces.contains("(2) qv_am is not ready for command."));
  EXPECT_TRUE(traces.contains("(3) qv_am is ready for command."));
}

TEST_F(ReadinessTest, SetupReportsOneEvenWhenTheDaemonNeverAnswers) {
  static int sleeps;
  sleeps = 0;
  qvam::setup_sleep = [](unsigned s) {
    EXPECT_EQ(s, 10u);
    ++sleeps;
  };
  TraceCapture traces;
  // One probe comes first and one follows each of the ten sleeps. The result 1 means scanning is
  // enabled, not that the daemon was reached.
  EXPECT_EQ(qvam_setup(false, true, false, false, true, false), 1);  // 11 probes of 2 to 3 s
  EXPECT_EQ(sleeps, 10);
  EXPECT_EQ(qvam_get_scanmode(), QVAM_SCANMODE_KITE);
  EXPECT_TRUE(traces.contains("(10) qv_am is not ready for command."));
  int probes = 0;
  for (const auto& m : traces.messages()) probes += m == "GetqvamRunning = 0";
  EXPECT_EQ(probes, 11);
}

}  // namespace
