// Answers of the application-control commands, over a small state of the daemon's own: the
// switches, the inventory and the loaded rulesets. Malformed bodies get status 22.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"

namespace {

// Plays the application-control side with one shared state that starts out empty and lasts as long
// as the process. The setters check the layout of the body first and change the state only when it
// fits, so a refused request leaves no trace. The getters build their byte records and texts from
// that same state, so a status or metrics answer reflects the configuration, inventory and ruleset
// commands before it.
struct AcState {
  bool enabled = false;
  bool lockdown = false;
  bool auto_authorize = false;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool inventory_exists = false;
  uint64_t items_added = 0;
  uint64_t bytes_added = 0;
  uint64_t items_visited = 0;
  std::vector<std::string> rulesets;
};

// Handlers run on one thread per connection, so each takes this lock before it touches `state`.
std::mutex state_mutex;
AcState state;

constexpr int32_t kInvalid = 22;

// Copies with memcpy() because the offset need not be aligned, and reads in host byte order. The
// caller must have checked that 8 bytes follow `offset`.
uint64_t u64_at(const std::string& body, size_t offset) {
  uint64_t v;
  std::memcpy(&v, body.data() + offset, 8);
  return v;
}
void put(std::string& out, const void* data, size_t n) {
  out.append(static_cast<const char*>(data), n);
}
void put_u32(std::string& out, uint32_t v) { put(out, &v, 4); }
void put_u64(std::string& out, uint64_t v) { put(out, &v, 8); }

// 24 bytes: three switches, padding, the two times.
sim::Reply set_config(const sim::Request& request) {
  // The switches sit in bytes 0 to 2 and the times at 8 and 16; bytes 3 to 7 are ignored.
  if (request.body.size() != 24) return {kInvalid, ""};
  std::lock_guard<std::mutex> lock(state_mutex);
  state.enabled = request.body[0] != 0;
  state.lockdown = request.body[1] != 0;
  state.auto_authorize = request.body[2] != 0;
  state.start_time = u64_at(request.body, 8);
  state.end_time = u64_at(request.body, 16);
  return {0, ""};
}

// 1540 bytes: a NUL-terminated scan identifier in the first 512. The inventory is built at once.
sim::Reply build_inventory(const sim::Request& request) {
  // A body with no NUL is refused by the same test, as npos is greater than 512. An empty
  // identifier passes.
  if (request.body.size() != 1540 || request.body.find('\0') >= 512) return {kInvalid, ""};
  std::lock_guard<std::mutex> lock(state_mutex);
  state.inventory_exists = true;
  // The totals add up over builds: after two of them the status shows 2400 items added and 2700
  // visited.
  state.items_added += 1200;
  state.bytes_added += 1200 * 48 * 1024;
  state.items_visited += 1350;
  return {0, ""};
}

// append, rulesetId NUL, rulesetFile NUL.
sim::Reply set_rulesets(const sim::Request& request) {
  const std::string& body = request.body;
  // The search starts at 1 because the append byte may itself be 0.
  const size_t id_end = body.size() > 1 ? body.find('\0', 1) : std::string::npos;
  // The second NUL must be the last byte. With append 1, "r1" and "/f" the body has 7 bytes, the
  // NULs are at 3 and 6, and the id is the 2 bytes from 1.
  if (id_end == std::string::npos || body.find('\0', id_end + 1) != body.size() - 1) {
    return {kInvalid, ""};
  }
  const std::string id = body.substr(1, id_end - 1);
  std::lock_guard<std::mutex> lock(state_mutex);
  // Append 0 with an empty id therefore just empties the list. Appending an id that is already
  // there lists it twice.
  if (body[0] == 0) state.rulesets.clear();
  if (!id.empty()) state.rulesets.push_back(id);
  return {0, ""};
}

// The 60-byte head and the ruleset list as one NUL-terminated text; without rulesets the record
// is 64 bytes.
sim::Reply get_status(const sim::Request&) {
  std::lock_guard<std::mutex> lock(state_mutex);
  std::string list;
  for (const std::string& id : state.rulesets) list += (list.empty() ? "" : ",") + id;
  std::string out;
  // The order is that of the record and not of AcState; `enabled` has no place here and shows only
  // in the metrics.
  const char flags[8] = {
      state.lockdown, false, state.inventory_exists, state.auto_authorize, false, false, 0, 0};
  put(out, flags, sizeof flags);
  // Six values of 8 bytes after the 8 flags make 56; the size field below completes the 60-byte
  // head.
  for (uint64_t v : {state.start_time, state.end_time, state.items_added, state.bytes_added,
                     state.items_visited, uint64_t{0}}) {
    put_u64(out, v);
  }
  // Four zero bytes stand in for an empty list, giving 64. The list "r1,r2" takes 6 with its NUL,
  // giving 66.
  const std::string tail = list.empty() ? std::string(4, '\0') : list + '\0';
  put_u32(out, static_cast<uint32_t>(60 + tail.size()));
  return {0, out + tail};
}

// Two texts: a JSON summary, then counters as bytes.
sim::Reply get_metrics(const sim::Request&) {
  std::lock_guard<std::mutex> lock(state_mutex);
  std::string first = "{\"enabled\":" + std::string(state.enabled ? "true" : "false") +
                      ",\"lockdown\":" + (state.lockdown ? "true" : "false") +
                      ",\"inventoryItems\":" + std::to_string(state.items_added) + "}";
  std::string second = "allowed=" + std::to_string(state.items_added) +
                       ";blocked=" + std::to_string(state.lockdown ? 3 : 0);
  // Appending '\0' as a char keeps it in the string, whereas a "\0" literal would add nothing.
  return {0, first + '\0' + second + '\0'};
}

// 24 bytes: lastItemId, limit, source. Answers the name of an inventory file.
sim::Reply get_inventory(const sim::Request& request) {
  if (request.body.size() != 24) return {kInvalid, ""};
  std::lock_guard<std::mutex> lock(state_mutex);
  // Status 2 until a build has succeeded; a body of the wrong size is refused before that.
  if (!state.inventory_exists) return {2, ""};
  uint32_t source;
  std::memcpy(&source, request.body.data() + 16, 4);
  // The name only echoes the query: lastItemId 0, limit 100 and source 1 give
  // "inventory-0-100-1.json". No file is written here.
  const std::string name =
      "/var/opt/qv_agent/am/ac/inventory-" + std::to_string(u64_at(request.body, 0)) + "-" +
      std::to_string(u64_at(request.body, 8)) + "-" + std::to_string(source) + ".json";
  return {0, name + '\0'};
}

// Counts of the running processes; under lockdown two of them could not be checked.
sim::Reply check_running_processes(const sim::Request&) {
  std::lock_guard<std::mutex> lock(state_mutex);
  const std::string fails = state.lockdown ? std::string("/usr/bin/nc,/tmp/a.out") + '\0' : "";
  std::string out;
  put_u32(out, 57);
  put_u32(out, state.lockdown ? 2 : 0);
  // The size covers the three 4-byte fields and the list: 12 normally, 12 + 23 = 35 under
  // lockdown.
  put_u32(out, static_cast<uint32_t>(12 + fails.size()));
  return {0, out + fails};
}

}  // namespace

SIM_COMMAND(QvAmRqHdr::ac_set_config, "status 0 and keeps the switches (22: not 24 bytes)",
            set_config);
SIM_COMMAND(QvAmRqHdr::ac_build_inventory,
            "status 0, the inventory exists at once (22: not 1540 bytes)", build_inventory);
SIM_COMMAND(QvAmRqHdr::ac_set_rulesets, "status 0, replaces or appends to the ruleset list",
            set_rulesets);
SIM_COMMAND(QvAmRqHdr::ac_get_status, "status 0 and the status record with the ruleset list",
            get_status);
SIM_COMMAND(QvAmRqHdr::ac_get_metrics, "status 0, a JSON text and a counters text", get_metrics);
SIM_COMMAND(QvAmRqHdr::ac_get_inventory,
            "status 0 and an inventory file name (2: no inventory yet)", get_inventory);
// The text is what --help prints for this code, so it has to change along with the numbers in the
// handler.
SIM_COMMAND(QvAmRqHdr::ac_check_running_process,
            "status 0, 57 processes; under lockdown 2 fails and their list",
            check_running_processes);
