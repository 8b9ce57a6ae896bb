#pragma once

// Wire layouts of the application-control commands: the request bodies and the decoders of the
// four query replies. Pure functions over byte buffers, no I/O; nothing reads past the length it
// is given, and a decoder that fails leaves its outputs as they were.

#include <cstddef>
#include <cstdint>
#include <string>

#include "amInterface.h"

namespace qvam {

// ---- Configuration body (code 27) ----

constexpr size_t kAcConfigSize = 24;
// enabled, lockdown, autoAuthorize (one byte each), 5 zero bytes, the two times (64-bit).
void encode_ac_config(bool enabled, bool lockdown, bool auto_authorize, uint64_t start_time,
                      uint64_t end_time, unsigned char out[kAcConfigSize]);

// ---- Inventory build body (code 24) ----

constexpr size_t kInventoryBuildSize = 1540;
constexpr size_t kScanIdOffset = 0;
constexpr size_t kScanIdField = 512;
constexpr size_t kInventoryCmdOffset = 512;
constexpr size_t kExtraOffset = 516;
constexpr size_t kExtraField = 1024;
static_assert(kExtraOffset + kExtraField == kInventoryBuildSize, "extra text ends the body");

// Fills all 1540 bytes: the UTF-8 scan identifier and its NUL, cmd at 512, the extra text (when
// not null) and its NUL at 516, zeros elsewhere. False, with `out` not written, when the
// identifier or the extra text does not fit its field with its NUL: a cut identifier could name
// another scan. The extra text is read up to its NUL, never more than 1024 bytes.
bool encode_inventory_build(const std::string& scan_id, int32_t cmd, const char* extra,
                            unsigned char out[kInventoryBuildSize]);

// ---- Ruleset body (code 26) ----

// append, rulesetId NUL, rulesetFile NUL.
constexpr size_t ac_ruleset_body_size(size_t id_len, size_t file_len) {
  return id_len + file_len + 3;
}
// Writes into a zeroed buffer of ac_ruleset_body_size() bytes.
void encode_ac_ruleset_body(bool append, const std::string& ruleset_id,
                            const std::string& ruleset_file, unsigned char* out);

// ---- Inventory query body (code 25) ----

constexpr size_t kInventoryQuerySize = 24;
// lastItemId, limit (64-bit), source (32-bit), 4 zero bytes.
void encode_inventory_query(uint64_t last_item_id, uint64_t limit, uint32_t source,
                            unsigned char out[kInventoryQuerySize]);

// ---- Running-process check reply (code 30) ----

constexpr size_t kRunningProcessesHeadSize = 12;

struct RunningProcesses {
  uint32_t numProcesses = 0;
  uint32_t numFails = 0;
  int32_t totalLen = 0;
  bool hasFailList = false;  // totalLen is greater than the head
  std::wstring failList;     // the text after the head, decoded; empty when not valid UTF-8
};

enum class ReplyCheck { ok, short_head, length_mismatch };

// short_head (`out` untouched) when the reply is shorter than its head; length_mismatch (only
// out->totalLen written) when totalLen is not the reply's length; ok with every field otherwise.
ReplyCheck decode_running_processes(const unsigned char* data, size_t len, RunningProcesses* out);

// ---- Application-control status reply (code 28) ----

constexpr size_t kAcStatusHeadSize = 60;
constexpr size_t kAcStatusTotalLenOffset = 56;
constexpr size_t kAcStatusListOffset = 60;
// The ruleset list is read only when totalLen is greater than this (the daemon's record is 64
// bytes with its list starting at 60).
constexpr int32_t kAcStatusListAfter = 64;

// Fills the six flags and six counters of `status` when the reply holds a whole head and its
// totalLen equals `len`; rulesetList is replaced only when totalLen is greater than 64. False,
// with `status` untouched, otherwise.
bool decode_ac_status(const unsigned char* data, size_t len, QvAc_Status* status);

// ---- Metrics reply (code 29) ----

// Two NUL-terminated texts back to back: the first decoded from UTF-8, the second as bytes. A
// text without its NUL ends at the reply's end; a second text that is missing is empty. False,
// with both outputs untouched, for an empty reply.
bool decode_ac_metrics(const unsigned char* data, size_t len, std::wstring* first,
                       std::string* second);

// ---- Inventory reply (code 25) ----

// One NUL-terminated UTF-8 text, decoded. False, with `file` untouched, for an empty reply.
bool decode_inventory(const unsigned char* data, size_t len, std::wstring* file);

}  // namespace qvam
