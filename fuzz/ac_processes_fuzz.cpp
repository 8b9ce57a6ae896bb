// The running-process check reply decoder over arbitrary bytes: it accepts exactly the replies
// whose head is whole and whose totalLen is their length, never reads past the end, and leaves
// its output alone when the head is short.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_ac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvam::RunningProcesses out;
  out.numProcesses = 0xdeadbeef;
  out.failList = L"marker";
  const qvam::ReplyCheck check = qvam::decode_running_processes(data, size, &out);
  if (size < qvam::kRunningProcessesHeadSize) {
    if (check != qvam::ReplyCheck::short_head || out.numProcesses != 0xdeadbeef) abort();
    return 0;
  }
  int32_t total_len;
  std::memcpy(&total_len, data + 8, 4);
  const bool whole = total_len >= 0 && static_cast<size_t>(total_len) == size;
  if ((check == qvam::ReplyCheck::ok) != whole) abort();
  if (check == qvam::ReplyCheck::length_mismatch && out.totalLen != total_len) abort();
  if (check == qvam::ReplyCheck::ok) {
    if (out.hasFailList != (size > qvam::kRunningProcessesHeadSize)) abort();
    if (out.failList.size() > size - qvam::kRunningProcessesHeadSize) abort();
    // A list that decoded is the reply's text, character for character.
    const char* text = reinterpret_cast<const char*>(data) + qvam::kRunningProcessesHeadSize;
    const size_t text_len = qvam::text_length(text, size - qvam::kRunningProcessesHeadSize);
    if (!out.failList.empty() && qvam::utf8_of(out.failList) != std::string(text, text_len)) {
      abort();
    }
  }
  return 0;
}
