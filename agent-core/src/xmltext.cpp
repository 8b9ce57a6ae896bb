// Text forms of attribute values and UTF-8 conversions of the XML object classes.
//
// Text members are wxStrings. A UTF-8 build of wxWidgets holds them as UTF-8 bytes, which are read
// and written here as bytes; a wchar_t build holds wide characters (UTF-32 where wchar_t has 32
// bits, UTF-16 with surrogate pairs where it has 16), which are converted here.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "xmlschema.h"

namespace QvaCore::xml_detail {

namespace {

#if defined(__SSE2__)
inline __m128i load(const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); }
inline __m128i load8(const void* at) { return _mm_loadl_epi64(static_cast<const __m128i*>(at)); }
inline void store(void* at, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(at), v); }
inline void store8(void* at, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(at), v); }

// One bit for each byte in 0x20..0x7F, which compare as signed bytes: 0x80 to 0xFF are negative.
inline int printable_mask(__m128i bytes) {
  return _mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
}
// One bit for each byte that stands for itself in a printed attribute value.
inline int plain_mask(__m128i bytes) {
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
  return printable_mask(bytes) & ~_mm_movemask_epi8(special);
}

// The number of leading set bits of a mask of `lanes` bits.
inline size_t leading_run(int mask, int lanes) {
  const int missing = ~mask & ((1 << lanes) - 1);
  return missing ? static_cast<size_t>(__builtin_ctz(missing)) : static_cast<size_t>(lanes);
}
#endif

// Vector code over wide characters treats each as a 32-bit lane.
#if defined(__SSE2__) && WCHAR_MAX > 0xFFFF
#define QVA_WIDE_SSE2 1
static_assert(sizeof(wchar_t) == 4, "32-bit wide characters");

// Eight or sixteen wide characters narrowed to bytes with saturation: a value above 0xFF becomes
// 0xFF, a value beyond 0x7FFFFFFF (no character at all) becomes 0. Neither is a plain character,
// so that the bytes can be tested in place of the characters.
inline __m128i narrow8(const wchar_t* text) {
  const __m128i words = _mm_packs_epi32(load(text), load(text + 4));
  // The eight bytes appear in both halves of the result; callers store or test the low half.
  return _mm_packus_epi16(words, words);
}
inline __m128i narrow16(const wchar_t* text) {
  return _mm_packus_epi16(_mm_packs_epi32(load(text), load(text + 4)),
                          _mm_packs_epi32(load(text + 8), load(text + 12)));
}

// Lanes of four wide characters below 0x80 (saturation would take 0x80000000 and above for 0).
inline __m128i ascii_lanes(__m128i v) {
  return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(~0x7F)), _mm_setzero_si128());
}
#endif

// Must accept the same characters as plain_mask, or the result would depend on whether a character
// falls in a block or in the scalar tail.
inline bool plain_char(uint32_t c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"';
}

// A wide unit as a number: wchar_t may be signed, and only its own width counts.
inline uint32_t unit(wchar_t c) {
  return static_cast<uint32_t>(c) & (WCHAR_MAX > 0xFFFF ? 0xFFFFFFFFu : 0xFFFFu);
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only `text` is folded, and only A to Z, so `word` must be given in lower case.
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

#if wxUSE_UNICODE_UTF8
// The length of the leading run of bytes 0x20 to 0x7F of text[0, length).
size_t printable_run(const unsigned char* bytes, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const int mask = printable_mask(load(bytes + i));
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
#endif
  while (i < length && bytes[i] >= 0x20 && bytes[i] < 0x80) ++i;
  return i;
}
#endif

}  // namespace

uint32_t next_wide(const wchar_t* text, size_t length, size_t* at) {
  uint32_t c = unit(text[(*at)++]);
  if (WCHAR_MAX <= 0xFFFF && c >= 0xD800 && c < 0xDC00 && *at < length) {
    const uint32_t low = unit(text[*at]);
    if (low >= 0xDC00 && low < 0xE000) {
      ++*at;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

size_t put_wide(uint32_t c, wchar_t* out) {
  if (WCHAR_MAX <= 0xFFFF && c >= 0x10000) {
    out[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    out[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 2;
  }
  out[0] = static_cast<wchar_t>(c);
  return 1;
}

uint32_t next_utf8(const char* text, size_t length, size_t* at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = bytes[*at];
  size_t count;
  uint32_t c;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    count = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    count = 3, c = lead & 0x07;
  } else {
    ++*at;
    return kNoChar;
  }
  if (length - *at <= count) {
    *at = length;
    return kNoChar;
  }
  for (size_t i = 1; i <= count; ++i) {
    const unsigned char next = bytes[*at + i];
    if ((next & 0xC0) != 0x80) {
      *at += i;
      return kNoChar;
    }
    c = (c << 6) | (next & 0x3F);
  }
  *at += count + 1;
  return c;
}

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
    // For example 0x20AC becomes E2 82 AC: the top 4 bits, then two groups of 6. Surrogates are
    // not refused here; callers that care test with xml_char first.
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
#if defined(QVA_WIDE_SSE2)
  const __m128i zero = _mm_setzero_si128();
  auto widen8 = [&zero](__m128i v, wchar_t* to) {
    const __m128i words = _mm_unpacklo_epi8(v, zero);
    store(to, _mm_unpacklo_epi16(words, zero));
    store(to + 4, _mm_unpackhi_epi16(words, zero));
  };
  for (; i + 16 <= length; i += 16) {
    const __m128i v = load(bytes + i);
    if (printable_mask(v) != 0xFFFF) break;
    widen8(v, out + i);
    widen8(_mm_unpackhi_epi64(v, v), out + i + 8);
  }
  if (i + 8 <= length) {
    const __m128i v = load8(bytes + i);
    if ((printable_mask(v) & 0xFF) == 0xFF) {
      widen8(v, out + i);
      i += 8;
    }
  }
#endif
  for (; i < length && bytes[i] >= 0x20 && bytes[i] < 0x80; ++i) out[i] = bytes[i];
  return i;
}

size_t narrow_ascii(const wchar_t* text, size_t length, char* out) {
  size_t i = 0;
#if defined(QVA_WIDE_SSE2)
  for (; i + 8 <= length; i += 8) {
    const __m128i a = load(text + i);
    const __m128i b = load(text + i + 4);
    if (_mm_movemask_epi8(_mm_and_si128(ascii_lanes(a), ascii_lanes(b))) != 0xFFFF) break;
    store8(out + i, narrow8(text + i));
  }
#endif
  for (; i < length && unit(text[i]) < 0x80; ++i) out[i] = static_cast<char>(text[i]);
  return i;
}

size_t narrow_plain(const wchar_t* text, size_t length, char* out) {
  size_t i = 0;
#if defined(QVA_WIDE_SSE2)
  // Whole blocks are stored, the bytes after the run included: out has room for `length`.
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = narrow16(text + i);
    const int mask = plain_mask(bytes);
    store(out + i, bytes);
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
  if (i + 8 <= length) {
    const __m128i bytes = narrow8(text + i);
    const int mask = plain_mask(bytes) & 0xFF;
    store8(out + i, bytes);
    if (mask != 0xFF) return i + leading_run(mask, 8);
    i += 8;
  }
#endif
  for (; i < length && plain_char(unit(text[i])); ++i) out[i] = static_cast<char>(text[i]);
  return i;
}

size_t plain_run(const wchar_t* text, size_t length) {
  size_t i = 0;
#if defined(QVA_WIDE_SSE2)
  for (; i + 16 <= length; i += 16) {
    const int mask = plain_mask(narrow16(text + i));
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
#endif
  while (i < length && plain_char(unit(text[i]))) ++i;
  return i;
}

size_t copy_plain(const char* text, size_t length, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i v = load(bytes + i);
    const int mask = plain_mask(v);
    store(out + i, v);
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
  if (i + 8 <= length) {
    const __m128i v = load8(bytes + i);
    const int mask = plain_mask(v) & 0xFF;
    store8(out + i, v);
    if (mask != 0xFF) return i + leading_run(mask, 8);
    i += 8;
  }
#endif
  for (; i < length && plain_char(bytes[i]); ++i) out[i] = text[i];
  return i;
}

size_t copy_plain_utf8(const char* text, size_t length, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i v = load(bytes + i);
    // Bytes from 0x80 on, but for the leads of the sequences that may be no character.
    const __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
    const __m128i doubtful = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)))),
        _mm_and_si128(high, _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xF3)))));
    const int mask = plain_mask(v) | (_mm_movemask_epi8(high) & ~_mm_movemask_epi8(doubtful));
    store(out + i, v);
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
#endif
  for (; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x80 ? !plain_char(c) : c == 0xED || c == 0xEF || c >= 0xF4) break;
    out[i] = text[i];
  }
  return i;
}

size_t plain_bytes(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const int mask = plain_mask(load(bytes + i));
    if (mask != 0xFFFF) return i + leading_run(mask, 16);
  }
#endif
  while (i < length && plain_char(bytes[i])) ++i;
  return i;
}

bool strict_utf8(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  while (at < length) {
#if defined(__SSE2__)
    while (length - at >= 64 &&
           _mm_movemask_epi8(
               _mm_or_si128(_mm_or_si128(load(bytes + at), load(bytes + at + 16)),
                            _mm_or_si128(load(bytes + at + 32), load(bytes + at + 48)))) == 0)
      at += 64;
    // To the first byte from 0x80 on, sixteen bytes at a time.
    bool found = false;
    while (length - at >= 16) {
      const int mask = _mm_movemask_epi8(load(bytes + at));
      if (mask != 0) {
        at += static_cast<size_t>(__builtin_ctz(mask));
        found = true;
        break;
      }
      at += 16;
    }
    if (!found)
#endif
      while (at < length && bytes[at] < 0x80) ++at;
    if (at == length) break;
    // Two- and three-byte sequences, the usual ones, checked in place; others in full.
    const unsigned char lead = bytes[at];
    if (lead >= 0xC2 && lead <= 0xDF && length - at >= 2 && (bytes[at + 1] & 0xC0) == 0x80) {
      at += 2;
      continue;
    }
    if (lead >= 0xE1 && lead <= 0xEC && length - at >= 3 && (bytes[at + 1] & 0xC0) == 0x80 &&
        (bytes[at + 2] & 0xC0) == 0x80) {
      at += 3;
      continue;
    }
    uint32_t c;
    if (!decode_one(bytes, length, &at, &c)) return false;
  }
  return true;
}

namespace {

#if !wxUSE_UNICODE_UTF8
// Decodes the longest run of whole characters of text[*at..] that fits `room` wide units.
bool decode_into(const unsigned char* text, size_t length, size_t* at, wchar_t* out, size_t room,
                 size_t* count) {
  size_t n = 0;
  while (*at < length && n < room) {
    const size_t run = widen_printable(reinterpret_cast<const char*>(text) + *at,
                                       std::min(length - *at, room - n), out + n);
    *at += run;
    n += run;
    // Room for a character of two units (a surrogate pair) is kept.
    if (*at == length || n + 1 >= room) break;
    uint32_t c;
    if (!decode_one(text, length, at, &c) || !xml_char(c)) return false;
    n += put_wide(c, out + n);
  }
  *count = n;
  return true;
}
#endif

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
  // Refuses empty text and a lone sign. Space is trimmed only before the sign is read, so "- 5"
  // fails at its space.
  if (text.empty()) return false;
  // Magnitudes up to 2^63 are representable in the unsigned accumulator.
  const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. For "-2147483648" with a 32-bit min, limit is
    // 2147483648: at the last digit value is 214748364 and (limit - 8) / 10 is 214748364, so it
    // passes, while a final 9 gives 214748363 and fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool xml_text(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  while (at < length) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are printable ASCII.
    while (length - at >= 16) {
      const int mask = printable_mask(load(bytes + at));
      if (mask != 0xFFFF) {
        at += leading_run(mask, 16);
        break;
      }
      at += 16;
    }
    if (at == length) break;
#endif
    const unsigned char c = bytes[at];
    if (c >= 0x20 && c < 0x80) {
      ++at;
      continue;
    }
    if (c < 0x80) {
      if (!xml_char(c)) return false;
      ++at;
      continue;
    }
    // A sequence of two or three bytes, the usual ones, checked in place.
    if (c >= 0xC2 && c <= 0xDF && length - at >= 2 && (bytes[at + 1] & 0xC0) == 0x80) {
      at += 2;
      continue;
    }
    uint32_t code;
    if (!decode_one(bytes, length, &at, &code) || !xml_char(code)) return false;
  }
  return true;
}

bool text_passes(const char* text, size_t length, ValueCheck check) {
  switch (check) {
    case ValueCheck::kFull:
      return xml_text(text, length);
    case ValueCheck::kReferences:
      return xml_text_of_strict(text, length);
    case ValueCheck::kNone:
      break;
  }
  return true;
}

bool xml_text_of_strict(const char* text, size_t length) {
  // In a document that is strict UTF-8 as a whole, a value can break the rules only where a
  // character reference made it: a control character, a surrogate (ED A0..BF), U+FFFE or U+FFFF
  // (EF BF BE, EF BF BF), or a code point that a reference of seven or more hexadecimal digits
  // made (pugixml writes those as four bytes from F0 on). Blocks without such bytes are skipped.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  while (at < length) {
#if defined(__SSE2__)
    if (length - at >= 16) {
      const __m128i v = load(bytes + at);
      const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const __m128i lead =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)))),
                       _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))),
                                     _mm_cmplt_epi8(v, _mm_setzero_si128())));
      if (_mm_movemask_epi8(_mm_or_si128(control, lead)) == 0) {
        at += 16;
        // The bytes of a character that the block cut short: its lead was one of the safe ones.
        while (at < length && (bytes[at] & 0xC0) == 0x80) ++at;
        continue;
      }
    }
#endif
    // A block that needs a look, or the end, character by character.
    const size_t end = std::min(length, at + 16);
    while (at < end) {
      const unsigned char c = bytes[at];
      if (c < 0x80) {
        if (c < 0x20 && !xml_char(c)) return false;
        ++at;
        continue;
      }
      uint32_t code;
      if (!decode_one(bytes, length, &at, &code) || !xml_char(code)) return false;
    }
  }
  return true;
}

bool document_needs_value_checks(const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // A byte that may begin such a thing: a control, '&' (of "&#"), EF (of EF BF BE, EF BF BF).
  const auto doubtful = [bytes, length](size_t at) {
    const unsigned char c = bytes[at];
    if (c < 0x20) return !xml_char(c);
    if (c == '&') return at + 1 < length && bytes[at + 1] == '#';
    if (c == 0xEF)
      return at + 2 < length && bytes[at + 1] == 0xBF && (bytes[at + 2] & 0xFE) == 0xBE;
    return false;
  };
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  const __m128i space = _mm_set1_epi8(0x20);
  for (; length - at >= 16; at += 16) {
    const __m128i v = load(bytes + at);
    // Controls: 0x00 to 0x1F, which compare below 0x20 as signed bytes, but for 0x80 and above.
    const __m128i control =
        _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, ef))));
    while (mask != 0) {
      if (doubtful(at + static_cast<size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; at < length; ++at)
    if (doubtful(at)) return true;
  return false;
}

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define QVA_SSSE3_COPY 1

namespace {

// Strict UTF-8 checked sixteen bytes at a time: each byte is classified by a table lookup on the
// high and low half of the byte before it and the high half of itself, which gives the errors of
// the pair (sequence too short or too long, overlong, surrogate, above U+10FFFF, a continuation
// byte without a lead); the third and fourth bytes of a sequence are matched against the leads
// two and three bytes before (the published lookup method of validating UTF-8 in less than
// one instruction per byte).
constexpr uint8_t kTooShort = 1 << 0;
constexpr uint8_t kTooLong = 1 << 1;
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"), always_inline)) inline __m128i table(const uint8_t (&t)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}

__attribute__((target("ssse3"), always_inline)) inline __m128i utf8_errors(__m128i input,
                                                                           __m128i previous) {
  static constexpr uint8_t kByte1High[16] = {kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTooShort | kOverlong2,
                                             kTooShort,
                                             kTooShort | kOverlong3 | kSurrogate,
                                             kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                            kCarry | kOverlong2,
                                            kCarry,
                                            kCarry,
                                            kCarry | kTooLarge,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000};
  static constexpr uint8_t kByte2High[16] = {
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort};
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i byte1_high =
      _mm_shuffle_epi8(table(kByte1High), _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
  const __m128i byte1_low = _mm_shuffle_epi8(table(kByte1Low), _mm_and_si128(prev1, low_nibble));
  const __m128i byte2_high =
      _mm_shuffle_epi8(table(kByte2High), _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble));
  const __m128i special = _mm_and_si128(_mm_and_si128(byte1_high, byte1_low), byte2_high);
  // Bytes that must be continuations: two after a lead of three or four bytes, three after one
  // of four (their high bit set by the saturating subtraction exactly then).
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, special);
}

// Bits of the bytes of a block that may begin what document_needs_value_checks looks for.
inline int doubtful_mask(__m128i v) {
  const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return _mm_movemask_epi8(_mm_or_si128(
      control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                            _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))))));
}

// What the pass has seen so far.
struct CheckState {
  __m128i errors = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  bool doubtful = false;  // a reason for value checks
};

// One block `v` of the text, which begins at text[at]; its first `valid` bytes are the text's.
__attribute__((target("ssse3"), always_inline)) inline void check_block(CheckState& state,
                                                                        __m128i v,
                                                                        const unsigned char* bytes,
                                                                        size_t length, size_t at,
                                                                        size_t valid) {
  int doubtful = doubtful_mask(v) & ((1 << valid) - 1);
  while (doubtful != 0 && !state.doubtful) {
    const size_t i = at + static_cast<size_t>(__builtin_ctz(doubtful));
    const unsigned char c = bytes[i];
    if (c < 0x20)
      state.doubtful = !xml_char(c);
    else if (c == '&')
      state.doubtful = i + 1 < length && bytes[i + 1] == '#';
    else
      state.doubtful = i + 2 < length && bytes[i + 1] == 0xBF && (bytes[i + 2] & 0xFE) == 0xBE;
    doubtful &= doubtful - 1;
  }
  // A block of ASCII after one without an unfinished sequence cannot be wrong.
  if (_mm_movemask_epi8(_mm_or_si128(v, state.previous)) != 0)
    state.errors = _mm_or_si128(state.errors, utf8_errors(v, state.previous));
  state.previous = v;
}

__attribute__((target("ssse3"))) bool copy_checked_ssse3(const char* text, size_t length, char* out,
                                                         bool* needs_checks) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  CheckState state;
  size_t at = 0;
  for (; length - at >= 16; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
    check_block(state, v, bytes, length, at, 16);
  }
  // The rest padded with zeros, then a block of zeros: a sequence cut short by the end fails
  // there.
  alignas(16) unsigned char tail[16] = {};
  std::memcpy(tail, bytes + at, length - at);
  std::memcpy(out + at, bytes + at, length - at);
  check_block(state, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)), bytes, length, at,
              length - at);
  check_block(state, _mm_setzero_si128(), bytes, length, length, 0);
  *needs_checks = state.doubtful;
  return _mm_movemask_epi8(_mm_cmpeq_epi8(state.errors, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

#endif

bool copy_strict_utf8(const char* text, size_t length, char* out, bool* needs_checks) {
#if defined(QVA_SSSE3_COPY)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) return copy_checked_ssse3(text, length, out, needs_checks);
#endif
  if (!strict_utf8(text, length)) return false;
  if (length) std::memcpy(out, text, length);
  *needs_checks = document_needs_value_checks(text, length);
  return true;
}

namespace {
constexpr size_t kLargeBlock = 1024 * 1024;
#if defined(__linux__)
constexpr size_t kHugePage = 2 * 1024 * 1024;
#endif
}  // namespace

void BlockDeleter::operator()(char* block) const {
#if defined(__linux__)
  if (mapped) {
    munmap(block, mapped);
    return;
  }
#endif
  delete[] block;
}

Block allocate_block(size_t size) {
#if defined(__linux__)
  if (size >= kLargeBlock) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    // A huge page's worth more, of which the unaligned head and the tail are given back at once
    // (never touched, they never cost memory).
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    if (start + kHugePage > aligned)
      munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return Block(reinterpret_cast<char*>(aligned), BlockDeleter{length});
  }
#endif
  return Block(new char[size]);
}

void release_pages(const Block& block, const char* begin, const char* end) {
#if defined(__linux__)
  const size_t mapped = block.get_deleter().mapped;
  const char* const start = block.get();
  if (mapped == 0 || begin < start || end > start + mapped || begin >= end) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)block;
  (void)begin;
  (void)end;
#endif
}

void populate(void* data, size_t size, bool huge) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which changes nothing
#endif
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  if (huge) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
  (void)huge;
#endif
}

void prefault(void* data, size_t size) {
  if (size >= kLargeBlock) populate(data, size, true);
}

#if wxUSE_UNICODE_UTF8

namespace {

// A wxString of a UTF-8 build keeps its bytes in a std::string, m_impl, which wxWidgets lets no
// one fill without checking them again (FromUTF8Unchecked asserts them, at about 2.6 ns a byte)
// or copying them twice (its string buffers). The member, and the dropping of what the string's
// position cache holds about it, are reached through explicit instantiations, which may name
// private members: bytes known to be valid are assigned once.
struct ImplOfString {
  using type = wxStringImpl wxString::*;
  friend type member_of(ImplOfString);
};
template <typename Tag, typename Tag::type Member>
struct ReachMember {
  friend typename Tag::type member_of(Tag) { return Member; }
};
template struct ReachMember<ImplOfString, &wxString::m_impl>;
#if wxUSE_STRING_POS_CACHE
struct InvalidateCacheOfString {
  using type = void (wxString::*)();
  friend type member_of(InvalidateCacheOfString);
};
template struct ReachMember<InvalidateCacheOfString, &wxString::InvalidateCache>;
#endif

// Replaces the bytes of `out` by text[0, length), which is valid UTF-8.
void assign_utf8(wxString* out, const char* text, size_t length) {
#if wxUSE_STRING_POS_CACHE
  (out->*member_of(InvalidateCacheOfString{}))();
#endif
  (out->*member_of(ImplOfString{})).assign(text, length);
}

}  // namespace

bool decode_text(const char* text, size_t length, wxString* out, ValueCheck check) {
  // The member holds the bytes as they are once they are known to be valid.
  if (!text_passes(text, length, check)) return false;
  assign_utf8(out, text, length);
  return true;
}

void set_text_member(wxString* member, const char* text, size_t length) {
  assign_utf8(member, text, length);
}

bool utf8_of(const wxString& text, std::string& out) {
  const std::string_view bytes = utf8_view(text);
  bool complete = true;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t run =
        printable_run(reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at);
    out.append(bytes.data() + at, run);
    at += run;
    if (at == bytes.size()) break;
    const size_t start = at;
    if (xml_char(next_utf8(bytes.data(), bytes.size(), &at)))
      out.append(bytes.data() + start, at - start);
    else
      complete = false;
  }
  return complete;
}

#else

// Wide characters are decoded one by one all the same: `check` does not shorten anything.
bool decode_text(const char* text, size_t length, wxString* out, ValueCheck /*check*/) {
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

void set_text_member(wxString* member, const char* text, size_t length) {
  // Text of XML, nearly always: decoded the quick way; else as wxWidgets decodes it.
  if (!decode_text(text, length, member, ValueCheck::kFull))
    *member = wxString::FromUTF8Unchecked(text, length);
}

bool utf8_of(const wxString& text, std::string& out) {
  return append_utf8(out, text.wc_str(), text.length());
}

#endif

bool append_utf8(std::string& out, const wchar_t* text, size_t length) {
  bool complete = true;
  for (size_t i = 0; i < length;) {
    const uint32_t c = next_wide(text, length, &i);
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
  const size_t length = std::wcslen(wide);
  for (size_t i = 0; i < length;) {
    const uint32_t c = next_wide(wide, length, &i);
    if (c < 0x80) {
      if (static_cast<unsigned char>(*utf8) != c || c == 0) return false;
      ++utf8;
      continue;
    }
    if (c > 0x10FFFF) return false;
    char bytes[4];
    const size_t n = encode_utf8(c, bytes);
    if (std::strncmp(utf8, bytes, n) != 0) return false;
    utf8 += n;
  }
  return *utf8 == '\0';
}

}  // namespace QvaCore::xml_detail
