// The replay of qv_am_sim (tools/qv_am_sim/replay.h): what a capture's records make of the
// daemon's answers and events, and the matcher of live requests against captured ones.

#include "replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::replay::CapturedRequest;
using sim::replay::EventStep;
using sim::replay::Matcher;

// A request frame: version 1, seq, code, uuid, data_len, flags (global without a uuid), body.
std::string request(int32_t code, uint32_t seq, const std::string& uuid, const std::string& body) {
  std::string out(68, '\0');
  const uint32_t version = 1, len = static_cast<uint32_t>(body.size()), flags = uuid.empty();
  std::memcpy(&out[0], &version, 4);
  std::memcpy(&out[4], &seq, 4);
  std::memcpy(&out[8], &code, 4);
  std::memcpy(&out[12], uuid.data(), uuid.size());
  std::memcpy(&out[60], &len, 4);
  std::memcpy(&out[64], &flags, 4);
  return out + body;
}

std::string reply(uint32_t seq, int32_t status, const std::string& body) {
  std::string out(12, '\0');
  const int32_t len = static_cast<int32_t>(body.size());
  std::memcpy(&out[0], &seq, 4);
  std::memcpy(&out[4], &status, 4);
  std::memcpy(&out[8], &len, 4);
  return out + body;
}

std::string migrate_body(const std::string& key) {
  return std::string("/db\0", 4) + key + std::string("\0\0", 2);
}

// The capture: a scan queued for vm-1, then a baseline migration whose key the tap masked.
std::vector<CapturedRequest> captured() {
  CapturedRequest scan;
  scan.bytes = request(3, 7, "vm-1", "");
  CapturedRequest migrate;
  migrate.bytes = request(46, 8, "", migrate_body("****"));
  migrate.mask_offset = 68 + 4;
  migrate.mask_length = 4;
  return {scan, migrate};
}

struct Case {
  const char* name;
  std::vector<std::string> live;
  size_t matched;                   // how many of them match, from the first
  std::vector<const char*> report;  // in the report of the first that does not
  const char* leftover;             // in leftover(), "" for nothing
};

TEST(ReplayMatcher, HoldsLiveRequestsAgainstTheCapture) {
  const std::string scan = request(3, 7, "vm-1", "");
  const std::string migrate = request(46, 8, "", migrate_body("key1"));
  const std::vector<Case> cases = {
      {"same requests", {scan, migrate}, 2, {}, ""},
      {"other sequence numbers",
       {request(3, 0, "vm-1", ""), request(46, 1, "", migrate_body("key1"))},
       2,
       {},
       ""},
      {"any key where the capture is masked",
       {scan, request(46, 8, "", migrate_body("zzzz"))},
       2,
       {},
       ""},
      {"other body",
       {scan, request(46, 8, "", std::string("/dc\0key1\0\0", 10))},
       1,
       {"request 2 of 2 differs from the capture\n",
        "expected: code 46 im_migrate_baseline, uuid global, body 10 bytes\n",
        "first difference at byte 70 (body byte 2):\n",
        "expected 00000042  00 00 2f 64 [62] 00 2a 2a",
        "received 00000042  00 00 2f 64 [63] 00 6b 65"},
       ""},
      {"a longer key is a longer body",
       {scan, request(46, 8, "", migrate_body("key12"))},
       1,
       {"expected: code 46 im_migrate_baseline, uuid global, body 10 bytes\n",
        "received: code 46 im_migrate_baseline, uuid global, body 11 bytes\n",
        "first difference at byte 76 (body byte 8):\n"},
       ""},
      {"other code",
       {request(4, 7, "vm-1", "")},
       0,
       {"request 1 of 2 differs from the capture\n",
        "expected: code 3 enqueue_scheduled, uuid vm-1, body 0 bytes\n",
        "received: code 4 enqueue_manual, uuid vm-1, body 0 bytes\n",
        "first difference at byte 8 (header, code):\n"},
       ""},
      {"other uuid",
       {request(3, 7, "vm-2", "")},
       0,
       {"first difference at byte 15 (header, uuid):\n"},
       ""},
      {"extra request",
       {scan, migrate, scan},
       2,
       {"request 3 of 2 is one more than the capture holds\n",
        "received: code 3 enqueue_scheduled, uuid vm-1, body 0 bytes\n"},
       ""},
      {"missing request",
       {scan},
       1,
       {},
       "replay: 1 of 2 captured requests never came, the first request 2 of 2: code 46 "
       "im_migrate_baseline, uuid global, body 10 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matcher matcher(captured());
    Matcher::Outcome outcome;
    size_t i = 0;
    for (; i < c.live.size(); ++i) {
      outcome = matcher.next(c.live[i]);
      if (!outcome.matched) break;
      EXPECT_EQ(outcome.index, i);
    }
    EXPECT_EQ(i, c.matched);
    for (const char* part : c.report)
      EXPECT_NE(outcome.report.find(part), std::string::npos) << outcome.report;
    if (c.report.empty()) {
      EXPECT_TRUE(outcome.matched);
      EXPECT_FALSE(matcher.failed());
    } else {
      // The replay is over: what comes next is refused without another report.
      EXPECT_TRUE(matcher.failed());
      const Matcher::Outcome after = matcher.next(scan);
      EXPECT_FALSE(after.matched);
      EXPECT_EQ(after.report, "");
    }
    EXPECT_EQ(matcher.leftover(), c.leftover);
  }
}

capture::Record record(uint64_t ms, capture::Socket socket, capture::Direction direction,
                       capture::Kind kind, uint32_t connection, const std::string& bytes = "") {
  capture::Record r;
  r.time_us = 1767225600000000ull + ms * 1000;
  r.socket = socket;
  r.direction = direction;
  r.kind = kind;
  r.connection = connection;
  r.bytes = bytes;
  return r;
}

TEST(ReplayPlan, TakesRepliesAndEventsFromTheCapture) {
  using capture::Direction;
  using capture::Kind;
  using capture::Socket;
  const auto cmd = Socket::command;
  const auto evt = Socket::event;
  const auto in = Direction::from_connector;
  const auto out = Direction::from_acceptor;
  const std::string event = request(2, 0, "vm-1", "{}");  // an event frame has the same header
  const std::string status_reply = reply(5, 0, "{\"running\":true}");
  const std::vector<capture::Record> records = {
      record(0, evt, in, Kind::opened, 1),
      record(10, evt, in, Kind::frame, 1, event),  // before any request
      record(20, cmd, in, Kind::opened, 2),        // a probe
      record(21, cmd, in, Kind::closed, 2),
      record(30, cmd, in, Kind::opened, 3),
      record(31, cmd, in, Kind::fragment, 3, request(10, 5, "", "").substr(0, 20)),
      record(32, cmd, in, Kind::frame, 3, request(10, 5, "", "")),
      record(33, cmd, out, Kind::frame, 3, status_reply),
      record(34, cmd, in, Kind::closed, 3),
      record(40, cmd, in, Kind::opened, 4),
      record(41, cmd, in, Kind::frame, 4, request(3, 6, "vm-1", "")),
      record(42, cmd, out, Kind::closed, 4),  // closed without a reply
      record(290, evt, in, Kind::frame, 1, event),
      record(300, evt, in, Kind::closed, 1),
      record(400, cmd, in, Kind::opened, 5),
      record(401, cmd, in, Kind::frame, 5, request(7, 7, "vm-1", "")),
      record(402, cmd, out, Kind::incomplete, 5, "\x13\x37no reply"),
      record(403, cmd, out, Kind::closed, 5),
  };
  const sim::replay::Plan plan = sim::replay::make_plan(records);

  ASSERT_EQ(plan.requests.size(), 3u);
  EXPECT_EQ(plan.requests[0].bytes, request(10, 5, "", ""));
  // The reply gets the live request's sequence number, the rest as captured.
  EXPECT_TRUE(plan.requests[0].framed);
  EXPECT_EQ(sim::replay::reply_for(plan.requests[0], 41), reply(41, 0, "{\"running\":true}"));
  EXPECT_EQ(sim::replay::reply_for(plan.requests[1], 41), "");
  EXPECT_FALSE(plan.requests[2].framed);
  EXPECT_EQ(sim::replay::reply_for(plan.requests[2], 41), "\x13\x37no reply");

  // Each event step after the request before it (-1: after the start), by its captured delay.
  struct Step {
    EventStep::Action action;
    long after;
    uint64_t delay_us;
  };
  const std::vector<Step> steps = {{EventStep::Action::open, -1, 0},
                                   {EventStep::Action::send, -1, 10000},
                                   {EventStep::Action::send, 1, 249000},
                                   {EventStep::Action::close, 1, 259000}};
  ASSERT_EQ(plan.events.size(), steps.size());
  EXPECT_EQ(plan.event_frames, 2u);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.events[i].action, steps[i].action);
    EXPECT_EQ(plan.events[i].after_request, steps[i].after);
    EXPECT_EQ(plan.events[i].delay_us, steps[i].delay_us);
    EXPECT_EQ(plan.events[i].connection, 1u);
  }
  EXPECT_EQ(plan.events[2].bytes, event);
}

}  // namespace
