#pragma once

// The checker's rules and their results.

#include <string>
#include <vector>

#include "amInterface.h"

namespace check {

struct Result {
  std::string rule;  // what the daemon must do
  bool holds = false;
  std::string evidence;  // what was seen: bytes, times, values
};

struct Options {
  std::string socket;   // command socket path
  double timeout = 10;  // seconds a daemon may take to answer
  // A request code without side effects.
  int probe_code = QvAmRqHdr::get_qvva_status;
  std::string event_name = "check";
  int event_count = 2;     // events to read on one connection
  double event_wait = 10;  // seconds to wait for the daemon to connect and write
  bool trigger = false;    // send a queued scan so that the daemon has events to report
};

std::vector<Result> check_commands(const Options& options);
std::vector<Result> check_events(const Options& options);

// The rules run so far of `total`, and what the check does now ("" for nothing to say): shown on
// a terminal while the rules run (main.cpp, progress.h).
void progress(size_t done, size_t total, const std::string& doing = "");

// Small socket helpers shared by both sides.
int connect_unix(const std::string& path);
bool send_all(int fd, const void* data, size_t len);
// Reads up to `len` bytes, waiting at most `timeout` seconds in all. Returns the bytes read;
// sets *closed when the peer ended the stream.
size_t read_for(int fd, void* data, size_t len, double timeout, bool* closed);
double seconds_since(double start);
double now_seconds();

}  // namespace check
