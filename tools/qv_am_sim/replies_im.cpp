// Answers of the integrity-monitoring commands. The daemon keeps a little state of its own so
// that the status follows what was asked: a baseline once built exists, a migration completes,
// the last ruleset loaded shows in the ruleset list. Malformed bodies get status 22.

#include <cstring>
#include <mutex>
#include <string>

#include "qvam/wire.h"
#include "sim.h"

namespace {

constexpr int32_t kBadBody = 22;

std::mutex state_mutex;
bool baseline_exists = false;
bool migration_complete = false;
uint64_t baseline_items = 0;
uint64_t ruleset_error = 0;  // 2 (no such file) after a ruleset file that is not an absolute path
std::string ruleset_list = "im-default-2026.1";

uint64_t u64_at(const std::string& body, size_t offset) {
  return qvam::get_u64(reinterpret_cast<const unsigned char*>(body.data()) + offset);
}

// Splits `count` NUL-terminated texts from `body` starting at `offset`; false when they do not
// end where `end` says.
bool texts(const std::string& body, size_t offset, size_t end, size_t count,
           std::string* out = nullptr) {
  for (size_t i = 0; i < count; ++i) {
    const size_t nul = body.find('\0', offset);
    if (nul == std::string::npos || nul >= end) return false;
    if (out && i == 0) out->assign(body, offset, nul - offset);
    offset = nul + 1;
  }
  return offset == end;
}

sim::Reply build_baseline(const sim::Request&) {
  std::lock_guard<std::mutex> lock(state_mutex);
  baseline_exists = true;
  baseline_items = 4096;
  return {0, ""};
}

sim::Reply migrate_baseline(const sim::Request& r) {
  // path NUL key NUL 0
  if (r.body.size() < 3 || r.body.back() != '\0' || !texts(r.body, 0, r.body.size() - 1, 2)) {
    return {kBadBody, ""};
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  migration_complete = true;
  baseline_exists = true;
  return {0, ""};
}

sim::Reply set_ruleset(const sim::Request& r) {
  // update, id NUL, file NUL
  std::string id;
  if (r.body.size() < 3 || static_cast<unsigned char>(r.body[0]) > 1 ||
      !texts(r.body, 1, r.body.size(), 2, &id)) {
    return {kBadBody, ""};
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  ruleset_error = r.body[1 + id.size() + 1] == '/' ? 0 : 2;
  if (r.body[0] == 1 && !ruleset_list.empty()) {
    ruleset_list += ";" + id;
  } else {
    ruleset_list = id;
  }
  return {0, ""};
}

sim::Reply get_status(const sim::Request&) {
  std::lock_guard<std::mutex> lock(state_mutex);
  std::string reply(56, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&reply[0]);
  p[2] = baseline_exists ? 1 : 0;
  qvam::put_u64(p + 8, baseline_items);
  qvam::put_u64(p + 16, baseline_items * 2048);
  qvam::put_u64(p + 24, baseline_items + 12);
  qvam::put_u64(p + 32, ruleset_error);                     // rulesetError, then
  qvam::put_u64(p + 40, baseline_exists ? 1767225600 : 0);  // baselineScanTime
  p[48] = migration_complete ? 1 : 0;
  qvam::put_i32(p + 52, static_cast<int32_t>(reply.size() + ruleset_list.size() + 1));
  reply += ruleset_list;
  reply += '\0';
  return {0, reply};
}

sim::Reply get_baseline(const sim::Request& r) {
  if (r.body.size() != 32) return {kBadBody, ""};
  return {0, "/var/opt/qv_agent/am/im/baseline-" + std::to_string(u64_at(r.body, 0)) + "-" +
                 std::to_string(u64_at(r.body, 16)) + ".json" + std::string(1, '\0')};
}

sim::Reply rtim_config(const sim::Request& r) {
  const std::string& b = r.body;
  if (b.size() < 72 || u64_at(b, 0) != b.size() || u64_at(b, 16) != 64 ||
      static_cast<unsigned char>(b[8]) > 1) {
    return {kBadBody, ""};
  }
  // The lists follow one another from offset 64 and end 8 bytes before the end.
  size_t offset = 64;
  for (int list = 0; list < 3; ++list) {
    const uint64_t declared = u64_at(b, 16 + 16 * list);
    const uint64_t count = u64_at(b, 24 + 16 * list);
    if (count > 0 && declared != offset) return {kBadBody, ""};
    for (uint64_t i = 0; i < count; ++i) {
      const size_t nul = b.find('\0', offset);
      if (nul == std::string::npos || nul >= b.size() - 8) return {kBadBody, ""};
      offset = nul + 1;
    }
  }
  if (offset != b.size() - 8) return {kBadBody, ""};
  return {0, ""};
}

}  // namespace

SIM_COMMAND(QvAmRqHdr::im_build_baseline, "status 0; the baseline exists from then on",
            build_baseline);
SIM_COMMAND(QvAmRqHdr::im_migrate_baseline,
            "status 0 for \"path NUL key NUL 0\" (migration complete), else 22", migrate_baseline);
SIM_COMMAND(QvAmRqHdr::im_set_ruleset,
            "status 0 for \"update id NUL file NUL\" (id joins the ruleset list), else 22",
            set_ruleset);
SIM_COMMAND(QvAmRqHdr::im_get_status, "status 0, the 56-byte status head and the ruleset list",
            get_status);
SIM_COMMAND(QvAmRqHdr::im_get_baseline, "status 0 and a baseline file name for a 32-byte query",
            get_baseline);
SIM_COMMAND(QvAmRqHdr::rtim_set_config, "status 0 for a consistent head and lists, else 22",
            rtim_config);
