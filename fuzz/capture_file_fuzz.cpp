// Arbitrary bytes as a qvam-tap capture file (tools/common/capture_file.h). The reader refuses
// or accepts without reading past the bytes or allocating what a length claims; what it accepts
// keeps its masks inside the payloads, and written again it reads back as the same records.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The library is the tools' (qvam_capture); its one file is compiled into the target here.
#include "../tools/common/capture_file.cpp"

namespace {

bool same(const capture::Record& a, const capture::Record& b) {
  return a.time_us == b.time_us && a.socket == b.socket && a.direction == b.direction &&
         a.kind == b.kind && a.connection == b.connection && a.mask_offset == b.mask_offset &&
         a.mask_length == b.mask_length && a.bytes == b.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<capture::Record> records;
  std::string error;
  if (!capture::decode(input, &records, &error)) {
    if (error.empty() || !records.empty()) std::abort();
    return 0;
  }
  for (const capture::Record& r : records) {
    // Every payload came out of the input, behind its 24-byte header.
    if (r.bytes.size() + capture::kPseudoHeaderSize > size) std::abort();
    if (uint64_t{r.mask_offset} + r.mask_length > r.bytes.size()) std::abort();
  }
  std::vector<capture::Record> again;
  if (!capture::decode(capture::encode(records), &again, &error)) std::abort();
  if (again.size() != records.size()) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    if (!same(records[i], again[i])) std::abort();
  }
  return 0;
}
