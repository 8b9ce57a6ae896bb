// The inventory reply decoder over arbitrary bytes: the file name is the reply's text up to its
// NUL when that text is valid UTF-8 and empty otherwise; never a read past the end.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_ac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring file = L"marker";
  const bool ok = qvam::decode_inventory(data, size, &file);
  if (ok != (size > 0)) abort();
  if (!ok) {
    if (file != L"marker") abort();
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(data);
  const std::string bytes(text, qvam::text_length(text, size));
  std::wstring strict;
  const bool valid = qvam::decode_utf8(bytes.data(), bytes.size(), &strict);
  if (file != (valid ? strict : std::wstring())) abort();
  if (valid && qvam::utf8_of(file) != bytes) abort();
  return 0;
}
