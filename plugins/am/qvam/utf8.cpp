#include "qvam/utf8.h"

#include <cstdint>

namespace qvam {

namespace {

constexpr bool kUtf16 = sizeof(wchar_t) == 2;

// The value of one wide character, never sign-extended.
uint32_t unit(wchar_t w) {
  if constexpr (kUtf16) return static_cast<uint16_t>(w);
  return static_cast<uint32_t>(w);
}

bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_wide(char32_t c, std::wstring* out) {
  if (kUtf16 && c >= 0x10000) {
    out->push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
    out->push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out->push_back(static_cast<wchar_t>(c));
  }
}

}  // namespace

bool encode_utf8(const wchar_t* text, size_t len, std::string* out) {
  out->clear();
  out->reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint32_t c = unit(text[i]);
    if (kUtf16 && is_high_surrogate(c) && i + 1 < len && is_low_surrogate(unit(text[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(text[i + 1]) - 0xDC00);
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      out->clear();
      return false;
    }
    append_utf8(c, out);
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
    append_wide(utf8_code_point(p + i, length), out);
    i += length;
  }
  return true;
}

std::wstring wide_of_utf8(const char* data, size_t len) {
  std::wstring out;
  decode_utf8(data, len, &out);
  return out;
}

wxString wx_of_utf8(const char* data, size_t len) {
  if (len == 0 || !is_utf8(data, len)) return wxString();
  // Checked above; the unchecked road is then a copy (UTF-8 build) or a plain decoding.
  return wxString::FromUTF8Unchecked(data, len);
}

std::string utf8_of_wx(const wxString& text) {
#if wxUSE_UNICODE_UTF8
  // wxString holds the UTF-8 itself.
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
#else
  // wxString holds wide characters; wc_str() is its own storage.
  std::string out;
  encode_utf8(text.wc_str(), text.length(), &out);
  return out;
#endif
}

}  // namespace qvam
