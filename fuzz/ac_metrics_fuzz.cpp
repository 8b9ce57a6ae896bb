// The metrics reply decoder over arbitrary bytes: two texts within the reply, neither holding a
// NUL, the second the bytes right after the first text's NUL; never a read past the end.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_ac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring first = L"marker";
  std::string second = "marker";
  const bool ok = qvam::decode_ac_metrics(data, size, &first, &second);
  if (ok != (size > 0)) abort();
  if (!ok) {
    if (first != L"marker" || second != "marker") abort();
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(data);
  const size_t first_len = qvam::text_length(text, size);
  if (first.size() > first_len || second.find('\0') != std::string::npos) abort();
  if (!first.empty() && qvam::utf8_of(first) != std::string(text, first_len)) abort();
  const size_t rest = first_len + 1 < size ? size - first_len - 1 : 0;
  if (second.size() > rest) abort();
  if (rest > 0 && second != std::string(text + first_len + 1, second.size())) abort();
  return 0;
}
