#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "qvam/catalogue.h"
#include "qvam/wire.h"

namespace sim {
namespace replay {

namespace {

// The request header's layout (qvam::kRqHdrSize bytes): version 0, seq 4, code 8, uuid 12,
// data_len 60, flags 64.
constexpr size_t kHeaderSize = qvam::kRqHdrSize;
constexpr size_t kSeqOffset = 4;
constexpr size_t kDataLenOffset = 60;
constexpr size_t kReplyHeaderSize = qvam::kRspHdrSize;

uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

const char* code_name(int code) {
  const qvam::CommandInfo* row = qvam::find_command(code);
  return row != nullptr && row->name != nullptr ? row->name : "Invalid";
}

// "code 3 enqueue_scheduled, uuid vm-1, body 0 bytes" (a short frame says what it holds).
std::string summary(const std::string& frame) {
  if (frame.size() < kHeaderSize) return std::to_string(frame.size()) + " bytes, no whole header";
  const int code = static_cast<int>(u32_at(frame, 8));
  const size_t uuid_len = strnlen(frame.data() + 12, 48);
  const std::string uuid(frame.data() + 12, uuid_len);
  char line[160];
  std::snprintf(line, sizeof line, "code %d %s, uuid %s, body %zu bytes", code, code_name(code),
                uuid.empty() ? "global" : uuid.c_str(), frame.size() - kHeaderSize);
  return line;
}

const char* field_at(size_t offset) {
  if (offset < 4) return "version";
  if (offset < 8) return "seq";
  if (offset < 12) return "code";
  if (offset < 60) return "uuid";
  if (offset < 64) return "data_len";
  if (offset < 68) return "flags";
  return "body";
}

// 16 bytes around `offset` in hex, the one at `offset` in brackets; "--" past the end.
std::string context(const std::string& bytes, size_t offset) {
  const size_t from = offset < 4 ? 0 : offset - 4;
  std::string out;
  char cell[24];
  std::snprintf(cell, sizeof cell, "%08zx ", from % 0x100000000u);
  out += cell;
  for (size_t i = from; i < from + 16; ++i) {
    if (i < bytes.size()) {
      std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned char>(bytes[i]));
    } else {
      std::snprintf(cell, sizeof cell, "--");
    }
    out += i == offset ? std::string(" [") + cell + "]" : std::string(" ") + cell;
  }
  return out;
}

std::string position(size_t index, size_t total) {
  return "request " + std::to_string(index + 1) + " of " + std::to_string(total);
}

}  // namespace

Plan make_plan(const std::vector<capture::Record>& records) {
  Plan plan;
  std::map<uint32_t, long> pending;  // command connection -> its last request
  const uint64_t start_us = records.empty() ? 0 : records.front().time_us;
  for (const capture::Record& r : records) {
    if (r.socket == capture::Socket::command) {
      if (r.direction == capture::Direction::from_connector && r.kind == capture::Kind::frame) {
        CapturedRequest request;
        request.connection = r.connection;
        request.time_us = r.time_us;
        request.bytes = r.bytes;
        request.mask_offset = r.mask_offset;
        request.mask_length = r.mask_length;
        pending[r.connection] = static_cast<long>(plan.requests.size());
        plan.requests.push_back(std::move(request));
      } else if (r.direction == capture::Direction::from_acceptor &&
                 (r.kind == capture::Kind::frame || r.kind == capture::Kind::incomplete)) {
        auto it = pending.find(r.connection);
        if (it == pending.end()) continue;  // bytes before any request: not asked for
        CapturedRequest& request = plan.requests[static_cast<size_t>(it->second)];
        if (request.reply.empty()) request.framed = r.kind == capture::Kind::frame;
        request.reply += r.bytes;
      } else if (r.kind == capture::Kind::closed) {
        pending.erase(r.connection);
      }
      continue;
    }
    // The event side: what the daemon did on it, after the last request seen so far.
    EventStep step;
    if (r.kind == capture::Kind::opened) {
      step.action = EventStep::Action::open;
    } else if (r.kind == capture::Kind::closed) {
      step.action = EventStep::Action::close;
    } else if (r.direction == capture::Direction::from_connector &&
               (r.kind == capture::Kind::frame || r.kind == capture::Kind::incomplete)) {
      step.action = EventStep::Action::send;
      step.bytes = r.bytes;
      ++plan.event_frames;
    } else {
      continue;
    }
    step.connection = r.connection;
    step.after_request = static_cast<long>(plan.requests.size()) - 1;
    const uint64_t since = step.after_request < 0 ? start_us : plan.requests.back().time_us;
    step.delay_us = r.time_us > since ? r.time_us - since : 0;
    plan.events.push_back(std::move(step));
  }
  return plan;
}

std::string reply_for(const CapturedRequest& request, uint32_t seq) {
  std::string out = request.reply;
  if (request.framed && out.size() >= kReplyHeaderSize) std::memcpy(&out[0], &seq, 4);
  return out;
}

long first_difference(const CapturedRequest& expected, const std::string& live) {
  const std::string& want = expected.bytes;
  const size_t common = std::min(want.size(), live.size());
  const size_t mask_end = static_cast<size_t>(expected.mask_offset) + expected.mask_length;
  for (size_t i = 0; i < common; ++i) {
    if (i >= kSeqOffset && i < kSeqOffset + 4) continue;
    if (i >= kDataLenOffset && i < kDataLenOffset + 4) continue;  // the sizes say it
    if (expected.mask_length > 0 && i >= expected.mask_offset && i < mask_end) continue;
    if (want[i] != live[i]) return static_cast<long>(i);
  }
  return want.size() == live.size() ? -1 : static_cast<long>(common);
}

Matcher::Outcome Matcher::next(const std::string& live) {
  Outcome outcome;
  if (failed_) return outcome;
  if (next_ >= requests_.size()) {
    failed_ = true;
    outcome.report = "replay: " + position(next_, requests_.size()) +
                     " is one more than the capture holds\n  received: " + summary(live) + "\n";
    return outcome;
  }
  const CapturedRequest& expected = requests_[next_];
  const long at = first_difference(expected, live);
  if (at < 0) {
    outcome.matched = true;
    outcome.index = next_++;
    return outcome;
  }
  failed_ = true;
  const size_t offset = static_cast<size_t>(at);
  const std::string where = offset < kHeaderSize
                                ? std::string("header, ") + field_at(offset)
                                : "body byte " + std::to_string(offset - kHeaderSize);
  outcome.report = "replay: " + position(next_, requests_.size()) +
                   " differs from the capture\n  expected: " + summary(expected.bytes) +
                   "\n  received: " + summary(live) + "\n  first difference at byte " +
                   std::to_string(offset) + " (" + where + "):\n  expected " +
                   context(expected.bytes, offset) + "\n  received " + context(live, offset) + "\n";
  return outcome;
}

std::string Matcher::leftover() const {
  if (failed_ || next_ >= requests_.size()) return "";
  return "replay: " + std::to_string(requests_.size() - next_) + " of " +
         std::to_string(requests_.size()) + " captured requests never came, the first " +
         position(next_, requests_.size()) + ": " + summary(requests_[next_].bytes) + "\n";
}

}  // namespace replay
}  // namespace sim
