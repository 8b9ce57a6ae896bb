#include "qvam/wire_interactive.h"

#include <cstdint>
#include <cstring>

namespace qvam {

bool encode_utf8(const wchar_t* text, size_t len, std::string* out) {
  out->clear();
  out->reserve(len);
  for (size_t i = 0; i < len; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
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

namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

bool decode_utf8(const char* data, size_t len, std::wstring* out) {
  out->clear();
  out->reserve(len);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < len) {
    const unsigned char b = p[i];
    uint32_t c;
    size_t more;
    // The allowed range of the second byte excludes overlong forms, surrogates and code points
    // above U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (b < 0x80) {
      c = b;
      more = 0;
    } else if (b >= 0xc2 && b <= 0xdf) {
      c = b & 0x1f;
      more = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      c = b & 0x0f;
      more = 2;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      c = b & 0x07;
      more = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      out->clear();
      return false;
    }
    if (more > len - i - 1) {
      out->clear();
      return false;
    }
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char next = p[i + k];
      if ((k == 1 && (next < low || next > high)) || !continuation(next)) {
        out->clear();
        return false;
      }
      c = (c << 6) | (next & 0x3f);
    }
    out->push_back(static_cast<wchar_t>(c));
    i += more + 1;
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
