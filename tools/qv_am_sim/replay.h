#pragma once

// The replay of a captured conversation (qv_am_sim --replay FILE): what the capture says the
// daemon did, and the matcher that holds each live request against the next captured one. No
// sockets here: the daemon's replay_run.cpp moves the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_file.h"

namespace sim {
namespace replay {

// One request of the command socket as the capture holds it, with what the daemon did about it.
struct CapturedRequest {
  uint32_t connection = 0;
  uint64_t time_us = 0;
  std::string bytes;  // the 68-byte header and the body; masked bytes are '*'
  uint32_t mask_offset = 0;
  uint32_t mask_length = 0;
  // What the daemon wrote on the connection after the request, before it closed: the reply frame
  // (and whatever else it wrote, frames or bytes left incomplete). `framed`: it begins with a
  // whole reply frame, whose sequence number is then set to the live request's.
  std::string reply;
  bool framed = false;
};

// One step of the event side, in capture order: open a connection to the plug-in's event socket,
// send bytes on it, or close it.
struct EventStep {
  enum class Action { open, send, close };
  Action action = Action::send;
  uint32_t connection = 0;
  // The captured request it follows (an index into Plan::requests), -1 for none: the step comes
  // `delay_us` after the live request matched to that one, or after the replay's start.
  long after_request = -1;
  uint64_t delay_us = 0;
  std::string bytes;  // for send: a whole event frame, or the bytes the daemon left incomplete
};

struct Plan {
  std::vector<CapturedRequest> requests;
  std::vector<EventStep> events;
  size_t event_frames = 0;  // send steps
};

// The plan of a capture's records (as capture::read_file gives them); fragments are left out,
// since the whole frame follows each.
Plan make_plan(const std::vector<capture::Record>& records);

// The bytes to write for `request` answering a live request with sequence number `seq`.
std::string reply_for(const CapturedRequest& request, uint32_t seq);

// Where a live request first differs from a captured one: the sequence number (bytes 4 to 7) and
// the masked bytes are not compared, data_len only through the sizes. -1 when they match.
long first_difference(const CapturedRequest& expected, const std::string& live);

// Holds live requests, in the order they come, against the captured ones in capture order. Not
// thread-safe: the daemon calls it under a lock.
class Matcher {
 public:
  explicit Matcher(std::vector<CapturedRequest> requests) : requests_(std::move(requests)) {}

  struct Outcome {
    bool matched = false;
    size_t index = 0;    // with matched: the captured request it took
    std::string report;  // otherwise: what differs, several lines
  };
  // The next live request (header and body). After the first that does not match, every request
  // fails with an empty report: the replay is over.
  Outcome next(const std::string& live);

  size_t total() const { return requests_.size(); }
  size_t used() const { return next_; }
  bool failed() const { return failed_; }
  // Empty when every captured request came (or the replay failed); otherwise how many did not.
  std::string leftover() const;

 private:
  std::vector<CapturedRequest> requests_;
  size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace replay
}  // namespace sim
