/*
 * Converts text between UTF-8 bytes and wide characters of one code point each, and measures
 * NUL-terminated text in bounded buffers. Both converters clear their output, append code point by
 * code point and clear it again at the first invalid unit, so a caller sees a whole conversion or
 * an empty string. The string-returning wrappers drop the success flag, so their callers cannot
 * tell invalid text from empty text. Decoding leaves validation to utf8_sequence and only
 * assembles the bits.
 */
#include "qvam/wire_interactive.h"

#include <cstdint>
#include <cstring>

#include "qvam/utf8.h"

namespace qvam {

bool encode_utf8(const wchar_t* text, size_t len, std::string* out) {
  out->clear();
  out->reserve(len);
  for (size_t i = 0; i < len; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
      out->push_back(static_cast<char>(0xc0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      if (c >= 0xd800 && c <= 0xdfff) {
        out->clear();
        return false;
      }
      out->push_back(static_cast<char>(0xe0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c <= 0x10ffff) {
      out->push_back(static_cast<char>(0xf0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out->clear();
      return false;
    }
  }
  return true;
}

std::string utf8_of(const std::wstring& text) {
  std::string out;
  encode_utf8(text.data(), text.size(), &out);
  return out;
}

bool decode_utf8(const char* data, size_t len, std::wstring* out) {
  out->clear();
  out->reserve(len);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len;) {
    const size_t length = utf8_sequence(p + i, len - i);
    if (length == 0) {
      out->clear();
      return false;
    }
    // The lead byte's own bits, then six from each continuation byte.
    uint32_t c = length == 1 ? p[i] : p[i] & (0x7Fu >> length);
    // For E2 82 AC the lead byte leaves 2, then c becomes 0x82 and finally 0x20AC.
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[i + k] & 0x3Fu);
    out->push_back(static_cast<wchar_t>(c));
    i += length;
  }
  return true;
}

std::wstring wide_of_utf8(const char* data, size_t len) {
  std::wstring out;
  decode_utf8(data, len, &out);
  return out;
}

size_t text_length(const char* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  const void* nul = std::memchr(data, '\0', len);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : len;
}

}  // namespace qvam
