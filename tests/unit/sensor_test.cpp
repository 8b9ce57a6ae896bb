// The sensor, SAP scan and driver status commands: what each one sends, how replies are taken,
// the guard and its skip values, and the failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "qvam/request_body.h"
#include "sent.h"

using namespace testing_support;

namespace {

std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

class SensorCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_KITE);
  }
  void TearDown() override {
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    qvam::body_calloc = std::calloc;
  }
};

int sensor_command(unsigned id, const char* request, unsigned long len) {
  std::string response;
  return qvam_handle_sensor_command(response, id, request, len);
}

std::vector<Sent> every_request() {
  std::vector<Sent> sent = {
      {"sapscan on", [] { qvam_set_sapscan_ability(true); }, 20, u32(1)},
      {"sapscan off", [] { qvam_set_sapscan_ability(false); }, 20, u32(0)},
      {"metrics",
       [] {
         std::string m;
         qvam_get_metrics(m);
       },
       22, ""},
      {"sensor indicator",
       [] {
         std::string r;
         qvam_get_sensor_indicator(r, 10, 0x0102030405060708ul, 1767225600123ul);
       },
       31, u32(10) + zeros(4) + u64(0x0102030405060708ull) + u64(1767225600123ull)},
      {"sensor activity",
       [] {
         std::string r;
         qvam_get_sensor_activity(r, ~0u, 0, ~0ul);
       },
       32, u32(~0u) + zeros(4) + u64(0) + u64(~0ull)},
      {"sensor command, null request", [] { sensor_command(7, nullptr, 3); }, 40,
       std::string("7;\0\0\0\0\0\0\0", 9)},
      {"sensor command, null request of length 0", [] { sensor_command(123456, nullptr, 0); }, 40,
       std::string("123456;\0", 8)},
      {"xdr configuration",
       [] { qvam_set_sensor_xdr_config(L"{\"xdr\":\"on\",\"name\":\"J\u00f6rg\"}"); }, 35,
       std::string("{\"xdr\":\"on\",\"name\":\"J\xc3\xb6rg\"}\0", 28)},
      {"xdr configuration, empty", [] { qvam_set_sensor_xdr_config(L""); }, 35, zeros(1)},
      {"sap status",
       [] {
         QvSap_Status s;
         std::string e;
         qvam_sap_get_status(s, e);
       },
       48, ""},
      {"reset blp failure count", [] { qvam_reset_blp_failure_count(); }, 51, ""},
      {"blp drivers status", [] { qvam_get_blp_drivers_status(); }, 50, ""},
  };
  // Identifiers of one to ten digits with a 3-byte request: the body is requestLen + 6 bytes
  // while the text fits, and grows by a byte for each digit beyond four so that it is never cut.
  unsigned id = 0;
  for (int digits = 1; digits <= 10; ++digits) {
    id = digits == 10 ? 4294967295u : id * 10 + static_cast<unsigned>(digits);
    std::string text = std::to_string(id) + ";req";
    text.resize(std::max<size_t>(3 + 6, text.size() + 1), '\0');
    sent.push_back({"sensor command, " + std::to_string(digits) + " digits",
                    [id] { sensor_command(id, "req", 3); }, 40, text});
  }
  return sent;
}

TEST_F(SensorCommandsTest, EachRequestIsGlobalWithItsCodeAndBody) {
  for (const Sent& c : every_request()) expect_sent(c);
}

TEST_F(SensorCommandsTest, TextRepliesAreTakenOnlyWithStatusZero) {
  FakeDaemon daemon;
  const std::string bytes("m\0\xff\x01", 4);
  std::string metrics = "kept", indicator = "kept", activity = "kept", response = "kept";
  unsigned id = 9;

  daemon.reply_always(ok(4, bytes));
  EXPECT_EQ(qvam_get_metrics(metrics), 0);
  qvam_get_sensor_indicator(indicator, 1, 2, 3);
  qvam_get_sensor_activity(activity, 1, 2, 3);
  EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), 4);
  EXPECT_FALSE(qvam_reset_blp_failure_count());
  for (const std::string* s : {&metrics, &indicator, &activity, &response}) EXPECT_EQ(*s, "kept");

  daemon.reply_always(ok(0, bytes));
  EXPECT_EQ(qvam_get_metrics(metrics), 0);
  qvam_get_sensor_indicator(indicator, 1, 2, 3);
  qvam_get_sensor_activity(activity, 1, 2, 3);
  EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), 0);
  EXPECT_TRUE(qvam_reset_blp_failure_count());
  for (const std::string* s : {&metrics, &indicator, &activity, &response}) EXPECT_EQ(*s, bytes);

  // Status 0 without a body: the texts become empty, except the sensor command's response.
  daemon.reply_always(ok(0));
  EXPECT_EQ(qvam_get_metrics(metrics), 0);
  qvam_get_sensor_indicator(indicator, 1, 2, 3);
  EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), 0);
  EXPECT_EQ(metrics, "");
  EXPECT_EQ(indicator, "");
  EXPECT_EQ(response, bytes);
}

TEST_F(SensorCommandsTest, DriverStatusIsTheReplyTextWhateverTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"status 0", ok(0, "blp_fs: running\nblp_net: running"), "blp_fs: running\nblp_net: running"},
      {"status 3 with a body", ok(3, "blp_fs: failed (3)"), "blp_fs: failed (3)"},
      {"UTF-8", ok(0, "pilote \xc3\xa9tat"), "pilote \xc3\xa9tat"},
      {"invalid UTF-8", ok(0, "bad \xff"), ""},
      {"no body", ok(0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    EXPECT_EQ(std::string(qvam_get_blp_drivers_status().utf8_str()), c.text);
  }
}

TEST_F(SensorCommandsTest, SapStatusFromTheDaemonsJson) {
  struct Case {
    const char* name;
    Reply reply;
    bool result;
    std::vector<uint64_t> want;  // the six counters in record order
    const char* error;
  } cases[] = {
      {"all six",
       ok(0, R"({"session":2,"sessionRejected":1,"sessionTotal":40,"sessionLastTime":1767225600,)"
             R"("scanTotal":350,"scanLastTime":1767225660})"),
       true,
       {2, 1, 40, 1767225600, 350, 1767225660},
       ""},
      {"string instead of number, no scanTotal",
       ok(0, R"({"session":"3","sessionRejected":1,"sessionLastTime":5,"scanLastTime":6})"),
       true,
       {0, 1, 0, 5, 0, 6},
       ""},
      {"12.9 gives 12", ok(0, R"({"sessionTotal":12.9})"), true, {0, 0, 12, 0, 0, 0}, ""},
      {"not JSON zeroes the record",
       ok(0, "session=2"),
       false,
       {0, 0, 0, 0, 0, 0},
       "Interprocess seems incomplete"},
      {"non-zero status leaves the record",
       ok(1, R"({"session":2})"),
       false,
       {9, 9, 9, 9, 9, 9},
       "Interprocess seems incomplete"},
      {"no body leaves the record",
       ok(0),
       false,
       {9, 9, 9, 9, 9, 9},
       "Interprocess seems incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.reply_always(c.reply);
    QvSap_Status s{9, 9, 9, 9, 9, 9};
    std::string error = "";
    EXPECT_EQ(qvam_sap_get_status(s, error), c.result);
    EXPECT_EQ((std::vector<uint64_t>{s.session, s.sessionRejected, s.sessionTotal,
                                     s.sessionLastTime, s.scanTotal, s.scanLastTime}),
              c.want);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SensorCommandsTest, SapStatusNotReadySaysSoWithoutTheGuardsTrace) {
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  FakeDaemon daemon;
  TraceCapture traces;
  QvSap_Status s{9, 9, 9, 9, 9, 9};
  std::string error;
  EXPECT_FALSE(qvam_sap_get_status(s, error));
  EXPECT_EQ(error, "Anti-Malware service not ready");
  EXPECT_EQ(s.session, 9u);
  EXPECT_EQ(daemon.connections(), 0u);
  for (const std::string& m : traces.messages()) EXPECT_EQ(m.find("KELT RPC"), std::string::npos);
}

TEST_F(SensorCommandsTest, GuardSkipValues) {
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  FakeDaemon daemon;
  TraceCapture traces;
  std::string metrics = "kept", indicator = "kept", activity = "kept", response = "kept";
  unsigned id = 1;
  EXPECT_EQ(qvam_set_sapscan_ability(true), 0);
  EXPECT_EQ(qvam_get_metrics(metrics), 0);
  qvam_get_sensor_indicator(indicator, 1, 2, 3);
  qvam_get_sensor_activity(activity, 1, 2, 3);
  EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), -1);
  EXPECT_EQ(qvam_set_sensor_xdr_config(L"{}"), -1);
  EXPECT_FALSE(qvam_reset_blp_failure_count());
  EXPECT_TRUE(qvam_get_blp_drivers_status().empty());
  EXPECT_EQ(daemon.connections(), 0u);
  for (const std::string* s : {&metrics, &indicator, &activity, &response}) EXPECT_EQ(*s, "kept");
  for (const char* name :
       {"qvam_set_sapscan_ability", "qvam_get_metrics", "qvam_get_sensor_indicator",
        "qvam_get_sensor_activity", "qvam_handle_sensor_command", "qvam_set_sensor_xdr_config",
        "qvam_reset_blp_failure_count", "qvam_get_blp_drivers_status"}) {
    EXPECT_TRUE(traces.contains(std::string("KELT RPC is not ready, skip to send ") + name + "."))
        << name;
  }
}

TEST_F(SensorCommandsTest, SapScanSwitchIsTraced) {
  FakeDaemon daemon;
  TraceCapture traces;
  qvam_set_sapscan_ability(true);
  qvam_set_sapscan_ability(false);
  EXPECT_TRUE(traces.contains("Linux AM set sapscan ability -- enable(1)"));
  EXPECT_TRUE(traces.contains("Linux AM set sapscan ability -- enable(0)"));
}

void* no_memory(size_t, size_t) { return nullptr; }

TEST_F(SensorCommandsTest, BodiesThatCannotBeAllocatedAreNotSent) {
  FakeDaemon daemon;
  std::string response = "kept";
  unsigned id = 1;
  {
    qvam::body_calloc = no_memory;
    LogCapture log;
    EXPECT_EQ(qvam_set_sensor_xdr_config(L"{}"), -1);
    EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), -1);
    ASSERT_EQ(log.records().size(), 1u);  // the sensor command logs nothing
    EXPECT_TRUE(log.contains(wxLOG_Error, "calloc failed (")) << log.records()[0].text;
  }
  qvam::body_calloc = std::calloc;
  // A request too long for one body is refused the same way, before any allocation.
  EXPECT_EQ(qvam_handle_sensor_command(response, id, nullptr, ~0ul), -1);
  EXPECT_EQ(daemon.connections(), 0u);
  EXPECT_EQ(response, "kept");
}

TEST_F(SensorCommandsTest, FailedExchangesGiveTheFailureValuesAndCloseWhatTheyOpened) {
  std::string metrics = "kept", indicator = "kept", response = "kept", error;
  unsigned id = 1;
  QvSap_Status s{9, 9, 9, 9, 9, 9};
  const int fds = open_fd_count();
  {
    FakeDaemon daemon;
    Reply cut = ok(0, "a longer reply body");
    cut.send_bytes = 12 + 4;
    daemon.reply_always(cut);
    EXPECT_EQ(qvam_get_metrics(metrics), 0);
    qvam_get_sensor_indicator(indicator, 1, 2, 3);
    EXPECT_EQ(qvam_handle_sensor_command(response, id, "x", 1), -1);
    EXPECT_FALSE(qvam_sap_get_status(s, error));
    EXPECT_EQ(error, "Interprocess seems incomplete");
    EXPECT_TRUE(qvam_get_blp_drivers_status().empty());
    Reply wrong_seq = ok(0, "text");
    wrong_seq.seq = 424242;
    daemon.reply_always(wrong_seq);
    EXPECT_FALSE(qvam_reset_blp_failure_count());
    EXPECT_EQ(qvam_set_sapscan_ability(true), -1);
  }
  EXPECT_EQ(qvam_get_metrics(metrics), 0);  // nobody listens
  EXPECT_EQ(qvam_set_sensor_xdr_config(L"{}"), -1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(metrics, "kept");
  EXPECT_EQ(indicator, "kept");
  EXPECT_EQ(response, "kept");
  EXPECT_EQ(s.session, 9u);
}

}  // namespace
