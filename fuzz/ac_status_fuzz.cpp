// The application-control status reply decoder over arbitrary bytes: it accepts exactly the
// replies with a whole 60-byte head and a totalLen equal to their length, replaces the ruleset
// list only past byte 64, never reads past the end and leaves the record alone otherwise.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_ac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QvAc_Status status;
  status.rulesetError = 0x1234;
  status.rulesetList = L"marker";
  const bool ok = qvam::decode_ac_status(data, size, &status);
  int32_t total_len = -1;
  if (size >= qvam::kAcStatusHeadSize) std::memcpy(&total_len, data + 56, 4);
  const bool whole =
      size >= qvam::kAcStatusHeadSize && total_len >= 0 && static_cast<size_t>(total_len) == size;
  if (ok != whole) abort();
  if (!ok) {
    if (status.rulesetError != 0x1234 || status.rulesetList != L"marker") abort();
    return 0;
  }
  uint64_t ruleset_error;
  std::memcpy(&ruleset_error, data + 48, 8);
  if (status.rulesetError != ruleset_error || status.lockdown != (data[0] != 0)) abort();
  if (total_len <= 64) {
    if (status.rulesetList != L"marker") abort();
  } else {
    const char* text = reinterpret_cast<const char*>(data) + 60;
    const size_t text_len = qvam::text_length(text, size - 60);
    if (status.rulesetList.size() > text_len) abort();
    if (!status.rulesetList.empty() &&
        qvam::utf8_of(status.rulesetList) != std::string(text, text_len)) {
      abort();
    }
  }
  return 0;
}
