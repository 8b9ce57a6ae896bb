#pragma once

// The one check of strict UTF-8 sequences used by the plug-in and its tools: no overlong forms, no
// surrogates, nothing above U+10FFFF.

#include <cstddef>

namespace qvam {

// The length (1 to 4) of the well-formed UTF-8 sequence at p[0], of the `avail` bytes (at least
// one) there; 0 when those bytes do not start with one.
inline size_t utf8_sequence(const unsigned char* p, size_t avail) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (avail < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace qvam
