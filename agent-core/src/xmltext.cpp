// Text forms of attribute values and UTF-8 conversions of the XML object classes.

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xmlschema.h"

namespace QvaCore::xml_detail {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide characters are code points");

#if defined(__SSE2__)
// Sixteen bytes or four wide characters at a time. The wide forms compare as signed 32-bit
// numbers, so that values beyond 0x7FFFFFFF (no characters at all) count as below the range.
inline __m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }

// Lanes of four wide characters in 0x20..0x7F and none of & < > ".
inline __m128i plain_lanes(__m128i v) {
  const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(0x1F)),
                                         _mm_cmplt_epi32(v, _mm_set1_epi32(0x80)));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32('&')),
                                                    _mm_cmpeq_epi32(v, _mm_set1_epi32('<'))),
                                       _mm_or_si128(_mm_cmpeq_epi32(v, _mm_set1_epi32('>')),
                                                    _mm_cmpeq_epi32(v, _mm_set1_epi32('"'))));
  return _mm_andnot_si128(special, in_range);
}

// Lanes of four wide characters below 0x80.
inline __m128i ascii_lanes(__m128i v) {
  return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(~0x7F)), _mm_setzero_si128());
}

// Eight wide characters below 0x80 (in two vectors) to eight bytes.
inline void store_narrowed(__m128i a, __m128i b, char* out) {
  const __m128i words = _mm_packs_epi32(a, b);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}
#endif

inline bool plain_char(uint32_t c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"';
}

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

size_t widen_printable(const char* text, size_t length, wchar_t* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    const __m128i v = load(bytes + i);
    // As signed bytes, 0x80 to 0xFF are negative: one comparison finds both ends of the range.
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F))) != 0xFFFF) break;
    const __m128i low = _mm_unpacklo_epi8(v, zero);
    const __m128i high = _mm_unpackhi_epi8(v, zero);
    auto* to = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
  }
#endif
  for (; i < length && bytes[i] >= 0x20 && bytes[i] < 0x80; ++i) out[i] = bytes[i];
  return i;
}

size_t narrow_ascii(const wchar_t* text, size_t length, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= length; i += 8) {
    const __m128i a = load(text + i);
    const __m128i b = load(text + i + 4);
    if (_mm_movemask_epi8(_mm_and_si128(ascii_lanes(a), ascii_lanes(b))) != 0xFFFF) break;
    store_narrowed(a, b, out + i);
  }
#endif
  for (; i < length && static_cast<uint32_t>(text[i]) < 0x80; ++i)
    out[i] = static_cast<char>(text[i]);
  return i;
}

size_t narrow_plain(const wchar_t* text, size_t length, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= length; i += 8) {
    const __m128i a = load(text + i);
    const __m128i b = load(text + i + 4);
    if (_mm_movemask_epi8(_mm_and_si128(plain_lanes(a), plain_lanes(b))) != 0xFFFF) break;
    store_narrowed(a, b, out + i);
  }
#endif
  for (; i < length && plain_char(static_cast<uint32_t>(text[i])); ++i)
    out[i] = static_cast<char>(text[i]);
  return i;
}

size_t plain_run(const wchar_t* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= length; i += 4)
    if (_mm_movemask_epi8(plain_lanes(load(text + i))) != 0xFFFF) break;
#endif
  while (i < length && plain_char(static_cast<uint32_t>(text[i]))) ++i;
  return i;
}

bool strict_utf8(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  while (at < length) {
#if defined(__SSE2__)
    while (length - at >= 16 && _mm_movemask_epi8(load(bytes + at)) == 0) at += 16;
#endif
    while (at < length && bytes[at] < 0x80) ++at;
    if (at == length) break;
    uint32_t c;
    if (!decode_one(bytes, length, &at, &c)) return false;
  }
  return true;
}

namespace {

// Decodes the longest run of whole characters of text[*at..] that fits `room` characters.
bool decode_into(const unsigned char* text, size_t length, size_t* at, wchar_t* out, size_t room,
                 size_t* count) {
  size_t n = 0;
  while (*at < length && n < room) {
    const size_t run = widen_printable(reinterpret_cast<const char*>(text) + *at,
                                       std::min(length - *at, room - n), out + n);
    *at += run;
    n += run;
    if (*at == length || n == room) break;
    uint32_t c;
    if (!decode_one(text, length, at, &c) || !xml_char(c)) return false;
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
