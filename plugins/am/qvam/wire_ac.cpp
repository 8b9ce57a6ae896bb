#include "qvam/wire_ac.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "qvam/utf8.h"
#include "qvam/wire.h"

namespace qvam {

namespace {

const char* chars(const unsigned char* data) { return reinterpret_cast<const char*>(data); }

// The NUL-terminated UTF-8 text in bytes [offset, len), decoded.
std::wstring wide_text_at(const unsigned char* data, size_t len, size_t offset) {
  const char* text = chars(data) + offset;
  return wide_of_utf8(text, text_length(text, len - offset));
}

}  // namespace

void encode_ac_config(bool enabled, bool lockdown, bool auto_authorize, uint64_t start_time,
                      uint64_t end_time, unsigned char out[kAcConfigSize]) {
  // Bytes 3 to 7 are not written below; clearing them here keeps stray memory off the wire.
  std::memset(out, 0, kAcConfigSize);
  out[0] = enabled ? 1 : 0;
  out[1] = lockdown ? 1 : 0;
  out[2] = auto_authorize ? 1 : 0;
  put_u64(out + 8, start_time);
  put_u64(out + 16, end_time);
}

bool encode_inventory_build(const std::string& scan_id, int32_t cmd, const char* extra,
                            unsigned char out[kInventoryBuildSize]) {
  // The longest identifier is 511 bytes, as the 512th must hold the NUL.
  if (scan_id.size() >= kScanIdField) return false;
  // The scan stops at 1024 bytes, so a text with no NUL in that range gives 1024 and is refused;
  // 1023 is the most that fits.
  const size_t extra_len = extra ? strnlen(extra, kExtraField) : 0;
  if (extra_len >= kExtraField) return false;
  std::memset(out, 0, kInventoryBuildSize);
  if (!scan_id.empty()) std::memcpy(out + kScanIdOffset, scan_id.data(), scan_id.size());
  put_i32(out + kInventoryCmdOffset, cmd);
  if (extra_len > 0) std::memcpy(out + kExtraOffset, extra, extra_len);
  return true;
}

void encode_ac_ruleset_body(bool append, const std::string& ruleset_id,
                            const std::string& ruleset_file, unsigned char* out) {
  out[0] = append ? 1 : 0;
  unsigned char* p = out + 1;
  if (!ruleset_id.empty()) std::memcpy(p, ruleset_id.data(), ruleset_id.size());
  // Steps over the NUL already present in the zeroed buffer. With id "ab" and file "c" the body is
  // 6 bytes: flag at 0, "ab" at 1, NUL at 3, "c" at 4, NUL at 5.
  p += ruleset_id.size() + 1;
  if (!ruleset_file.empty()) std::memcpy(p, ruleset_file.data(), ruleset_file.size());
}

void encode_inventory_query(uint64_t last_item_id, uint64_t limit, uint32_t source,
                            unsigned char out[kInventoryQuerySize]) {
  put_u64(out + 0, last_item_id);
  put_u64(out + 8, limit);
  put_u32(out + 16, source);
  // This encoder does not clear the buffer first, so the four trailing bytes need their own write.
  put_u32(out + 20, 0);
}

ReplyCheck decode_running_processes(const unsigned char* data, size_t len, RunningProcesses* out) {
  if (data == nullptr || len < kRunningProcessesHeadSize) return ReplyCheck::short_head;
  const int32_t total_len = get_i32(data + 8);
  // The sign is tested before the cast, which would turn a negative length into a huge unsigned
  // one.
  if (total_len < 0 || static_cast<size_t>(total_len) != len) {
    out->totalLen = total_len;
    return ReplyCheck::length_mismatch;
  }
  // A reply of exactly 12 bytes has no list, and the assignment below then empties any earlier
  // failList.
  const bool has_list = len > kRunningProcessesHeadSize;
  std::wstring list;
  if (has_list) list = wide_text_at(data, len, kRunningProcessesHeadSize);
  out->numProcesses = get_u32(data + 0);
  out->numFails = get_u32(data + 4);
  out->totalLen = total_len;
  out->hasFailList = has_list;
  out->failList = std::move(list);
  return ReplyCheck::ok;
}

bool decode_ac_status(const unsigned char* data, size_t len, QvAc_Status* status) {
  if (data == nullptr || len < kAcStatusHeadSize) return false;
  const int32_t total_len = get_i32(data + kAcStatusTotalLenOffset);
  if (total_len < 0 || static_cast<size_t>(total_len) != len) return false;
  // A reply of 61 to 64 bytes has bytes after the head, yet they are not read as a list. From 65
  // on, the text is taken from offset 60.
  const bool has_list = total_len > kAcStatusListAfter;
  std::wstring list;
  if (has_list) list = wide_text_at(data, len, kAcStatusListOffset);
  status->lockdown = data[0] != 0;
  status->creatingInventory = data[1] != 0;
  status->inventoryExists = data[2] != 0;
  status->autoAuthorize = data[3] != 0;
  status->importingRuleset = data[4] != 0;
  status->sixthFlag = data[5] != 0;
  status->autoAuthorizeStartTime = get_u64(data + 8);
  status->autoAuthorizeEndTime = get_u64(data + 16);
  status->inventoryItemsAdded = get_u64(data + 24);
  status->inventoryBytesAdded = get_u64(data + 32);
  status->inventoryItemsVisited = get_u64(data + 40);
  status->rulesetError = get_u64(data + 48);
  // Without a list the earlier rulesetList stays, so a reused record can still show the previous
  // one.
  if (has_list) status->rulesetList = std::move(list);
  return true;
}

bool decode_ac_metrics(const unsigned char* data, size_t len, std::wstring* first,
                       std::string* second) {
  if (data == nullptr || len == 0) return false;
  const size_t first_len = text_length(chars(data), len);
  std::wstring first_text = wide_of_utf8(chars(data), first_len);
  std::string second_text;
  // This test also keeps the subtraction below from wrapping. For "a", NUL, "b", NUL the first
  // length is 1, and 2 < 4 puts the second text at offset 2; for "a", NUL alone, 2 < 2 fails and
  // the second stays empty.
  if (first_len + 1 < len) {  // something follows the first text's NUL
    const char* rest = chars(data) + first_len + 1;
    second_text.assign(rest, text_length(rest, len - first_len - 1));
  }
  *first = std::move(first_text);
  *second = std::move(second_text);
  return true;
}

bool decode_inventory(const unsigned char* data, size_t len, std::wstring* file) {
  // Only a reply of no bytes fails; one holding just a NUL still counts as a reply.
  if (data == nullptr || len == 0) return false;
  *file = wide_text_at(data, len, 0);
  return true;
}

}  // namespace qvam
