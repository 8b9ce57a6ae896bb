// The integrity-monitoring status decoder over arbitrary replies, given in a buffer of exactly
// their size. A reply is taken only when its head is whole and its totalLen equals its length;
// otherwise the record is left as it was. The ruleset list never holds more than what follows the
// head, nor a NUL.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvam/wire_im.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> exact(data, data + size);
  const unsigned char* reply = size ? exact.data() : nullptr;

  int32_t total_len = -7;
  const bool whole_head = qvam::im_status_total_len(reply, size, &total_len);
  if (whole_head != (size >= qvam::kImStatusHeadSize)) std::abort();

  QvIm_Status status;
  status.rulesetList = "untouched";
  status.rulesetError = 0xfeed;
  const bool taken = qvam::decode_im_status(reply, size, &status);
  if (taken != (whole_head && total_len >= 0 && static_cast<size_t>(total_len) == size)) {
    std::abort();
  }
  if (!taken) {
    if (status.rulesetList != "untouched" || status.rulesetError != 0xfeed) std::abort();
    return 0;
  }
  if (status.rulesetList.size() > size - qvam::kImStatusHeadSize) std::abort();
  if (status.rulesetList.find('\0') != std::string::npos) std::abort();
  uint64_t at32;
  std::memcpy(&at32, reply + 32, 8);
  if (status.rulesetError != at32) std::abort();
  return 0;
}
