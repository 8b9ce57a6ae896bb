/*
 * Validates a byte string in one pass without decoding code points: the lead byte alone fixes each
 * sequence's length and its second byte's range.
 */
#include "SLB3/conversion.h"

namespace SLB3 {
namespace internal {

bool IsUtf8(const char* data, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 could only begin overlong ASCII, so they reach the final else, like stray
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;   // overlong below U+0800
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;   // overlong below U+10000
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads below: for a final E2 82, length - i is 2 and extra is 2, so it is
    // rejected.
    if (length - i <= extra) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace internal
}  // namespace SLB3
