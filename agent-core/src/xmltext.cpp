// Text forms of attribute values and UTF-8 conversions of the XML object classes.

#include <cstring>
#include <string>

#include "xmlschema.h"

namespace QvaCore::xml_detail {

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view text, const char* word) {
  const size_t length = std::strlen(word);
  if (text.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at text[*at], strictly (no overlong forms, no surrogates, nothing
// above U+10FFFF). False when the bytes are not such a sequence.
bool decode_one(const unsigned char* text, size_t length, size_t* at, uint32_t* out) {
  const unsigned char lead = text[*at];
  size_t count;
  uint32_t c;
  uint32_t min;
  if (lead < 0x80) {
    *out = lead;
    ++*at;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3, c = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (length - *at <= count) return false;
  for (size_t i = 1; i <= count; ++i) {
    const unsigned char next = text[*at + i];
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
  *at += count + 1;
  *out = c;
  return true;
}

}  // namespace

size_t encode_utf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

namespace {

// Decodes the longest run of whole characters of text[*at..] that fits `room` characters.
bool decode_into(const unsigned char* text, size_t length, size_t* at, wchar_t* out, size_t room,
                 size_t* count) {
  size_t n = 0;
  while (*at < length && n < room) {
    uint32_t c = text[*at];
    if (c >= 0x20 && c < 0x80) {
      ++*at;
    } else if (!decode_one(text, length, at, &c) || !xml_char(c)) {
      return false;
    }
    out[n++] = static_cast<wchar_t>(c);
  }
  *count = n;
  return true;
}

}  // namespace

bool parse_flag(std::string_view text, bool* out) {
  text = trim(text);
  if (text == "1" || equals_ignoring_case(text, "true")) {
    *out = true;
    return true;
  }
  if (text == "0" || equals_ignoring_case(text, "false")) {
    *out = false;
    return true;
  }
  return false;
}

bool parse_integer(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Magnitudes up to 2^63 are representable in the unsigned accumulator.
  const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool decode_text(const char* text, size_t length, wxString* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  constexpr size_t kChunk = 1024;
  wchar_t buffer[kChunk];
  size_t at = 0;
  size_t count = 0;
  if (!decode_into(bytes, length, &at, buffer, kChunk, &count)) return false;
  if (at == length) {
    out->assign(buffer, count);
    return true;
  }
  // A long text is decoded chunk by chunk into its final string, which replaces the member only
  // when the whole text converted.
  wxString decoded;
  decoded.reserve(length);
  decoded.append(buffer, count);
  while (at < length) {
    if (!decode_into(bytes, length, &at, buffer, kChunk, &count)) return false;
    decoded.append(buffer, count);
  }
  out->swap(decoded);
  return true;
}

bool append_utf8(std::string& out, const wchar_t* text, size_t length) {
  bool complete = true;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<uint32_t>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (xml_char(c)) {
      char bytes[4];
      out.append(bytes, encode_utf8(c, bytes));
    } else {
      complete = false;
    }
  }
  return complete;
}

bool same_name(const char* utf8, const wchar_t* wide) {
  for (;; ++wide) {
    const auto c = static_cast<uint32_t>(*wide);
    if (c < 0x80) {
      if (static_cast<unsigned char>(*utf8) != c) return false;
      if (c == 0) return true;
      ++utf8;
      continue;
    }
    if (c > 0x10FFFF) return false;
    char bytes[4];
    const size_t n = encode_utf8(c, bytes);
    if (std::strncmp(utf8, bytes, n) != 0) return false;
    utf8 += n;
  }
}

}  // namespace QvaCore::xml_detail
