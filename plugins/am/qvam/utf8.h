#pragma once

// The plug-in's one UTF-8 codec, used by the commands, the event renderer, the Lua layer and the
// tools: the check of strict sequences (no overlong forms, no surrogates, nothing above U+10FFFF)
// and the conversions between UTF-8 and wide text or wxString. Pure functions, no I/O; nothing
// reads past the length it is given. Code points are char32_t, whatever the width of wchar_t.
//
// Wide texts hold one code point per wchar_t where wchar_t has 32 bits, and UTF-16 (a surrogate
// pair for a code point above U+FFFF) where it has 16.

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace qvam {

static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wide texts are UTF-32 or UTF-16");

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

// The code point of the well-formed sequence of `length` bytes at p (as utf8_sequence gave it).
inline char32_t utf8_code_point(const unsigned char* p, size_t length) {
  // The lead byte's own bits, then six from each continuation byte.
  char32_t c = length == 1 ? p[0] : p[0] & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3Fu);
  return c;
}

// Whether all `len` bytes at `data` are strict UTF-8 (no cut sequence at the end either).
inline bool is_utf8(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8_sequence(p + i, len - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The `len` bytes at `data` as UTF-8 text in which every byte that is not part of a well-formed
// sequence is written as the four characters "\xNN" (upper-case hex). Valid text comes back as
// it is; so does every backslash.
inline std::string utf8_escaped(const char* data, size_t len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len;) {
    const size_t length = utf8_sequence(p + i, len - i);
    if (length == 0) {
      const char escape[] = {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 0xF]};
      out.append(escape, sizeof escape);
      ++i;
    } else {
      out.append(data + i, length);
      i += length;
    }
  }
  return out;
}

// The UTF-8 form of `len` wide characters. False, with `out` cleared, when they hold something
// that is no Unicode scalar value (a surrogate that is not half of a UTF-16 pair, or a value
// above U+10FFFF): such a text has no UTF-8 form.
bool encode_utf8(const wchar_t* text, size_t len, std::string* out);
// encode_utf8, giving an empty text where there is no UTF-8 form.
std::string utf8_of(const std::wstring& text);

// Decodes `len` bytes of strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence). False, with `out` cleared, when the bytes are not valid UTF-8.
bool decode_utf8(const char* data, size_t len, std::wstring* out);
// decode_utf8, giving an empty text for bytes that are not valid UTF-8.
std::wstring wide_of_utf8(const char* data, size_t len);

// The same two roads for wxString, each taking the cheap way of the wxWidgets build (a copy of
// the bytes where wxString holds UTF-8): `len` bytes of strict UTF-8 as text, empty when they are
// not valid; and the UTF-8 of a text, empty when it has no UTF-8 form.
wxString wx_of_utf8(const char* data, size_t len);
std::string utf8_of_wx(const wxString& text);

}  // namespace qvam
