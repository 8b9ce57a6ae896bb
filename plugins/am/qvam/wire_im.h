#pragma once

// Wire layouts of the integrity-monitoring commands: body builders and the status reply decoder.
// Pure functions over byte buffers, no I/O; nothing reads past the length it is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "amInterface.h"
#include "qvam/limits.h"

namespace qvam {

// ---- Migration and ruleset bodies (codes 46 and 44) ----

// dbPath NUL dbKey NUL 0.
constexpr size_t migration_body_size(size_t path_len, size_t key_len) {
  return path_len + key_len + 3;
}
// Writes into a zeroed buffer of migration_body_size() bytes.
void encode_migration_body(const std::string& db_path, const std::string& db_key,
                           unsigned char* out);

// update, rulesetId NUL, rulesetFile NUL.
constexpr size_t im_ruleset_body_size(size_t id_len, size_t file_len) {
  return id_len + file_len + 3;
}
// Writes into a zeroed buffer of im_ruleset_body_size() bytes.
void encode_im_ruleset_body(bool update, const std::string& ruleset_id,
                            const std::string& ruleset_file, unsigned char* out);

// ---- Baseline query (code 47) ----

constexpr size_t kBaselineQuerySize = 32;
// lastItemId, lastTime, limit (64-bit), entityType (32-bit), 4 zero bytes.
void encode_baseline_query(uint64_t last_item_id, uint64_t last_time, uint64_t limit,
                           uint32_t entity_type, unsigned char out[kBaselineQuerySize]);

// ---- Status reply (code 45) ----

constexpr size_t kImStatusHeadSize = 56;
constexpr size_t kImStatusTotalLenOffset = 52;

// The head's totalLen; false when the reply is shorter than the head.
bool im_status_total_len(const unsigned char* data, size_t len, int32_t* total_len);
// Fills `status` from a reply whose totalLen equals `len`; false (record untouched) when the
// reply is shorter than the head or its totalLen differs. rulesetList is the text after the head
// up to its NUL, or up to the end of the reply; empty when nothing follows the head.
bool decode_im_status(const unsigned char* data, size_t len, QvIm_Status* status);

// ---- Real-time configuration body (code 34) ----

// The head is 64 bytes; the total length counts 72, so 8 zero bytes follow the lists.
constexpr size_t kRtimHeadSize = 64;
constexpr size_t kRtimLengthExtra = 72;

// Byte count of a list of UTF-8 elements: each element and its NUL.
size_t rtim_list_bytes(const std::vector<std::string>& list);
// Size of the whole body: the three byte counts + 72.
size_t rtim_body_size(const std::vector<std::string>& first, const std::vector<std::string>& second,
                      const std::vector<std::string>& third);
// Writes into a zeroed buffer of rtim_body_size() bytes. The offsets of the second and third
// lists are written only when those lists are not empty.
void encode_rtim_body(bool enable, const std::vector<std::string>& first,
                      const std::vector<std::string>& second, const std::vector<std::string>& third,
                      unsigned char* out);

}  // namespace qvam
