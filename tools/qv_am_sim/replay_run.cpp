// qv_am_sim --replay FILE: the daemon answers as the captured one did. Each live request is held
// against the next captured request (replay.h) and gets that request's captured reply, with the
// live sequence number; the captured events go out on the event socket at their times after the
// requests they followed. The first request that differs, or one more than the capture holds,
// ends the daemon with a report on standard error and exit status 1; so do captured requests
// that never came by the time it is stopped.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "qvam/event.h"
#include "replay.h"
#include "sim.h"

namespace sim {
namespace replay {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex lock;  // guards everything below
std::condition_variable changed;
std::unique_ptr<Matcher> matcher;
Plan plan;
std::string capture_path;
std::vector<Clock::time_point> matched_at;  // of each captured request, once it came
std::vector<bool> matched;
Clock::time_point started;
bool stopping = false;
size_t events_sent = 0;
// The order the capture saw is kept: before the reply to captured request k, every event step
// captured before request k is done. Steps after requests up to `hurry` go at once, without the
// rest of their delays; `steps_done` counts the steps done (or given up).
bool events_running = false;
long hurry = -2;
size_t steps_done = 0;
std::vector<size_t> steps_before;  // of each captured request: the steps captured before it

int32_t i32_at(const std::string& bytes, size_t offset) {
  int32_t value = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The event header: type 8, uuid 12, data_len 60, flags 64 (bit 0: global).
void log_sent(const std::string& bytes) {
  if (bytes.size() < 68) {
    log_line("event bytes len=" + std::to_string(bytes.size()) + " (incomplete, as captured)");
    return;
  }
  const bool global = (i32_at(bytes, 64) & 1) != 0;
  const std::string uuid =
      global ? "" : std::string(bytes.data() + 12, strnlen(bytes.data() + 12, 48));
  events::log_event(i32_at(bytes, 8), uuid, bytes.size() - 68);
}

// The event side, one step after the other in capture order.
void run_events(std::string path) {
  std::map<uint32_t, int> fds;  // captured event connection -> ours
  for (const EventStep& step : plan.events) {
    {
      std::unique_lock<std::mutex> hold(lock);
      const long after = step.after_request;
      changed.wait(hold,
                   [&] { return stopping || after < 0 || matched[static_cast<size_t>(after)]; });
      if (stopping) break;
      const Clock::time_point from = after < 0 ? started : matched_at[static_cast<size_t>(after)];
      changed.wait_until(hold, from + std::chrono::microseconds(step.delay_us),
                         [&] { return stopping || hurry >= after; });
      if (stopping) break;
    }
    // A connection that could not be made, or that the plug-in closed, stays given up (-1)
    // until the capture closes it: its events are not sent, without a new wait for each.
    auto it = fds.find(step.connection);
    switch (step.action) {
      case EventStep::Action::open:
        if (it == fds.end()) fds[step.connection] = events::connect_retrying(path);
        break;
      case EventStep::Action::send: {
        if (it == fds.end()) {  // the capture began after the connection opened
          it = fds.emplace(step.connection, events::connect_retrying(path)).first;
        }
        if (it->second < 0) break;
        if (!events::write_all(it->second, step.bytes)) {
          log_line("events: the plug-in closed the connection, its events are not sent");
          close(it->second);
          it->second = -1;
          break;
        }
        log_sent(step.bytes);
        std::lock_guard<std::mutex> hold(lock);
        ++events_sent;
        break;
      }
      case EventStep::Action::close:
        if (it != fds.end()) {
          if (it->second >= 0) close(it->second);
          fds.erase(it);
        }
        break;
    }
    std::lock_guard<std::mutex> hold(lock);
    ++steps_done;
    changed.notify_all();
  }
  for (const auto& entry : fds) {
    if (entry.second >= 0) close(entry.second);
  }
  std::lock_guard<std::mutex> hold(lock);
  events_running = false;
  changed.notify_all();
}

}  // namespace

bool load(const std::string& path) {
  std::vector<capture::Record> records;
  std::string error;
  if (!capture::read_file(path, &records, &error)) {
    std::fprintf(stderr, "qv_am_sim: cannot replay: %s\n", error.c_str());
    return false;
  }
  plan = make_plan(records);
  matched_at.assign(plan.requests.size(), Clock::time_point());
  matched.assign(plan.requests.size(), false);
  matcher = std::make_unique<Matcher>(plan.requests);
  steps_before.assign(plan.requests.size(), 0);
  for (size_t k = 0, step = 0; k < plan.requests.size(); ++k) {
    while (step < plan.events.size() && plan.events[step].after_request < static_cast<long>(k)) {
      ++step;
    }
    steps_before[k] = step;
  }
  capture_path = path;
  return true;
}

bool active() { return matcher != nullptr; }

void start(const std::string& events_path) {
  started = Clock::now();
  log_line("replay: " + capture_path + ": " + std::to_string(plan.requests.size()) + " requests, " +
           std::to_string(plan.event_frames) + " events");
  if (plan.event_frames == 0) return;
  if (events_path.empty()) {
    log_line("replay: no --events PATH, the captured events are not sent");
    return;
  }
  qvam::fill_event_names();
  log_line("events: sending to " + events_path);
  events_running = true;
  std::thread(run_events, events_path).detach();
}

void answer(int fd, const Request& request, const std::string& live) {
  std::string report;
  std::string reply;
  bool framed = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    const Matcher::Outcome outcome = matcher->next(live);
    if (outcome.matched) {
      const size_t k = outcome.index;
      const CapturedRequest& captured = plan.requests[k];
      reply = reply_for(captured, request.hdr.seq);
      framed = captured.framed;
      matched_at[k] = Clock::now();
      matched[k] = true;
      hurry = std::max(hurry, static_cast<long>(k) - 1);
      changed.notify_all();
      changed.wait(hold,
                   [&] { return stopping || !events_running || steps_done >= steps_before[k]; });
    } else {
      report = outcome.report;
      if (report.empty()) {  // the replay is over: the plug-in sees the connection closed
        close(fd);
        return;
      }
      stopping = true;
      changed.notify_all();
    }
  }
  if (!report.empty()) {
    close(fd);
    std::fprintf(stderr, "qv_am_sim: %s", report.c_str());
    std::fflush(stderr);
    stop(1);
    return;
  }
  count_request(request.hdr.seq);
  std::string what = "closed without a reply, as captured";
  if (framed) {
    const int32_t status = i32_at(reply, 4);
    const int32_t len = i32_at(reply, 8);
    what = "status=" + std::to_string(status) + " len=" + std::to_string(len < 0 ? 0 : len);
  } else if (!reply.empty()) {
    what = std::to_string(reply.size()) + " bytes that are no whole reply, as captured";
  }
  log_request(request, what);
  events::write_all(fd, reply);
  close(fd);
}

int finish() {
  std::unique_lock<std::mutex> hold(lock);
  stopping = true;
  changed.notify_all();
  // The event thread ends before what it reads goes (it may be in a connect's five seconds).
  changed.wait_for(hold, std::chrono::seconds(6), [] { return !events_running; });
  if (plan.event_frames > events_sent) {
    log_line("replay: " + std::to_string(plan.event_frames - events_sent) + " of " +
             std::to_string(plan.event_frames) + " captured events not sent");
  }
  if (matcher->failed()) return 1;
  const std::string leftover = matcher->leftover();
  if (leftover.empty()) return 0;
  std::fprintf(stderr, "qv_am_sim: %s", leftover.c_str());
  return 1;
}

}  // namespace replay
}  // namespace sim
