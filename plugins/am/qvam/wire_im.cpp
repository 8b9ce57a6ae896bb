#include "qvam/wire_im.h"

#include <cstring>

#include "qvam/wire.h"

namespace qvam {

namespace {

// Copies the bytes of `text` and leaves the NUL after them (the buffer is zeroed); returns the
// position after the NUL.
unsigned char* put_text(unsigned char* out, const std::string& text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size() + 1;
}

}  // namespace

void encode_migration_body(const std::string& db_path, const std::string& db_key,
                           unsigned char* out) {
  // The inner call returns where the key starts. A 4-byte path and a 2-byte key take 9 bytes: path
  // at 0, NUL at 4, key at 5, NUL at 7 and one spare zero at 8.
  put_text(put_text(out, db_path), db_key);
}

void encode_im_ruleset_body(bool update, const std::string& ruleset_id,
                            const std::string& ruleset_file, unsigned char* out) {
  out[0] = update ? 1 : 0;
  put_text(put_text(out + 1, ruleset_id), ruleset_file);
}

void encode_baseline_query(uint64_t last_item_id, uint64_t last_time, uint64_t limit,
                           uint32_t entity_type, unsigned char out[kBaselineQuerySize]) {
  put_u64(out + 0, last_item_id);
  put_u64(out + 8, last_time);
  put_u64(out + 16, limit);
  put_u32(out + 24, entity_type);
  put_u32(out + 28, 0);
}

bool im_status_total_len(const unsigned char* data, size_t len, int32_t* total_len) {
  if (data == nullptr || len < kImStatusHeadSize) return false;
  *total_len = get_i32(data + kImStatusTotalLenOffset);
  return true;
}

bool decode_im_status(const unsigned char* data, size_t len, QvIm_Status* status) {
  int32_t total_len;
  if (!im_status_total_len(data, len, &total_len)) return false;
  // The negative test comes first because the cast would make such a value a large size.
  if (total_len < 0 || static_cast<size_t>(total_len) != len) return false;
  status->buildingBaseline = data[0] != 0;
  status->scanningForChanges = data[1] != 0;
  status->baselineExists = data[2] != 0;
  status->importingRuleset = data[3] != 0;
  status->baselineItemsAdded = get_u64(data + 8);
  status->baselineBytesAdded = get_u64(data + 16);
  status->baselineItemsVisited = get_u64(data + 24);
  status->rulesetError = get_u64(data + 32);  // before the scan time on the wire
  status->baselineScanTime = get_u64(data + 40);
  status->migrationComplete = data[48] != 0;
  // Cannot wrap: the length check above guarantees at least 56 bytes.
  const size_t list_size = len - kImStatusHeadSize;
  if (list_size == 0) {
    // A reply with no list empties the old one, unlike decode_ac_status, which keeps it.
    status->rulesetList.clear();
  } else {
    status->rulesetList =
        reply_text(reinterpret_cast<const char*>(data) + kImStatusHeadSize, list_size);
  }
  return true;
}

size_t rtim_list_bytes(const std::vector<std::string>& list) {
  size_t bytes = 0;
  for (const std::string& element : list) bytes += element.size() + 1;
  return bytes;
}

size_t rtim_body_size(const std::vector<std::string>& first, const std::vector<std::string>& second,
                      const std::vector<std::string>& third) {
  return rtim_list_bytes(first) + rtim_list_bytes(second) + rtim_list_bytes(third) +
         kRtimLengthExtra;
}

void encode_rtim_body(bool enable, const std::vector<std::string>& first,
                      const std::vector<std::string>& second, const std::vector<std::string>& third,
                      unsigned char* out) {
  // The offsets are sums of these byte counts, so they hold only while the lists are packed in
  // this order. With {"/a"}, {} and {"b", "cd"} the counts are 3, 0 and 5: the total is 80, the
  // first list starts at 64, the third at 67, and bytes 72 to 79 stay zero.
  const size_t first_bytes = rtim_list_bytes(first);
  const size_t second_bytes = rtim_list_bytes(second);
  put_u64(out + 0, rtim_body_size(first, second, third));
  out[8] = enable ? 1 : 0;
  // Written even for an empty first list, whereas an empty second or third list leaves its offset
  // zero.
  put_u64(out + 16, kRtimHeadSize);
  put_u64(out + 24, first.size());
  if (!second.empty()) put_u64(out + 32, kRtimHeadSize + first_bytes);
  put_u64(out + 40, second.size());
  if (!third.empty()) put_u64(out + 48, kRtimHeadSize + first_bytes + second_bytes);
  put_u64(out + 56, third.size());
  unsigned char* p = out + kRtimHeadSize;
  // `p` carries on from one list to the next, leaving no gap between them.
  for (const auto* list : {&first, &second, &third}) {
    for (const std::string& element : *list) p = put_text(p, element);
  }
}

}  // namespace qvam
