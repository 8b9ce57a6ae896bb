// Rendering of one event as its line: uuid text, a blank, the type's prefix and the body. The
// table of kinds, and the event-name table made of it.

#include "qvam/event_render.h"

#include <langinfo.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "qvam/trace.h"
#include "qvam/utf8.h"

namespace qvam {

namespace {

// Types 0, 6, 9 to 15, 22 and 23 have no name; 0, 6 and 16 no prefix.
constexpr EvtKind kKinds[kEvtKindCount] = {
    {nullptr, nullptr, false},                                                     // 0
    {"agent_event", "AgentEvent ", false},                                         // 1
    {"agent_event", "Am ", false},                                                 // 2
    {"im_events", "ImEvent ", false},                                              // 3
    {"im_scan_complete", "ImDone ", true},                                         // 4
    {"hbx_event", "Hbx ", false},                                                  // 5
    {nullptr, nullptr, false},                                                     // 6
    {"ac_event", "AcEvent ", false},                                               // 7
    {"ac_scan_complete", "acDone ", true},                                         // 8
    {nullptr, "AcInventoryStarted ", true},                                        // 9
    {nullptr, "AcInventoryFailed ", true},                                         // 10
    {nullptr, "AcInventoryCancelled ", true},                                      // 11
    {nullptr, "AcInventoryCompleted ", false},                                     // 12
    {nullptr, "AcInventoryPurged ", true},                                         // 13
    {nullptr, "AcInventoryAlreadyExists ", true},                                  // 14
    {nullptr, "ImRealtimeEvent ", false},                                          // 15
    {"sensor_set_xdr_config", nullptr, false},                                     // 16
    {"agent_event", "Bm ", false},                                                 // 17
    {"ImBaselineScanCompleted", "ImBaselineScanCompleted ", false},                // 18
    {"ImScanForChangesComplete", "ImScanForChangesComplete ", false},              // 19
    {"IMEventFQ", "ImEventFQ ", false},                                            // 20
    {"ImPartialBaselineScanCompleted", "ImPartialBaselineScanCompleted ", false},  // 21
    {nullptr, "AmSuspiciousTriggered ", false},                                    // 22
    {nullptr, "Adc ", false},                                                      // 23
};
constexpr char kUnknownPrefix[] = "? ";
constexpr char kNa[] = "na";

// Where the first byte with its high bit set lies in a word of eight bytes read from memory.
inline size_t first_high_byte(uint64_t high_bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(high_bits)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(high_bits)) / 8;
#endif
}

inline uint64_t load_word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). Runs of ASCII are
// stepped over eight bytes at a time, 32 at a time while they last.
bool utf8_valid(const unsigned char* p, size_t len) {
  size_t i = 0;
  while (i < len) {
    if (len - i >= 32 &&
        ((load_word(p + i) | load_word(p + i + 8) | load_word(p + i + 16) | load_word(p + i + 24)) &
         kHighBits) == 0) {
      i += 32;
      continue;
    }
    if (len - i >= 8) {
      const uint64_t high = load_word(p + i) & kHighBits;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += first_high_byte(high);  // still inside the word, so before the end
    }
    const size_t length = utf8_sequence(p + i, len - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Whether all `len` bytes are ASCII, eight at a time.
bool ascii_only(const unsigned char* p, size_t len) {
  size_t i = 0;
  uint64_t high = 0;
  for (; len - i >= 8; i += 8) high |= load_word(p + i);
  if ((high & kHighBits) != 0) return false;
  for (; i < len; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

// The locales in which text can pass the conversions as bytes: a UTF-8 one, where valid UTF-8
// comes out as it went in, and the "C" (POSIX) locale, whose codeset is ASCII, where ASCII does.
// (A service started without a locale runs in "C".) In any other locale every line is converted.
enum class Codeset { utf8, ascii, other };

Codeset locale_codeset() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr) return Codeset::other;
  if (std::strcmp(codeset, "UTF-8") == 0) return Codeset::utf8;
  if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return Codeset::ascii;
  return Codeset::other;
}

struct LineParts {
  const char* uuid;
  size_t uuid_len;
  const char* prefix;
  bool body_is_na;
  bool known_type;  // false: the type has no prefix of its own
};

// The uuid text and the prefix of a header, without traces.
LineParts quiet_line_parts(const QvAmEvtHdr& hdr) {
  LineParts parts{"0", 1, kUnknownPrefix, false, false};
  if (!evt_is_global(hdr)) {
    const size_t len = evt_uuid_len(hdr);
    const bool valid = utf8_valid(reinterpret_cast<const unsigned char*>(hdr.uuid), len);
    parts.uuid = hdr.uuid;
    parts.uuid_len = valid ? len : 0;
  }
  const EvtKind* kind = evt_kind(hdr.type);
  if (kind != nullptr && kind->prefix != nullptr) {
    parts.prefix = kind->prefix;
    parts.body_is_na = kind->body_is_na;
    parts.known_type = true;
  }
  return parts;
}

// Steps shared by all roads: the uuid text, the prefix and their traces.
LineParts line_parts(const QvAmEvtHdr& hdr) {
  const LineParts parts = quiet_line_parts(hdr);
  AM_TRACE_AS("do_evt", "CAntiMalware do_evt(): received event with type code %d uuid %.*s",
              hdr.type, static_cast<int>(parts.uuid_len), parts.uuid);
  if (!parts.known_type) {
    AM_TRACE_AS("do_evt", "CAntiMalware do_evt(): unexpected type code %d", hdr.type);
  }
  return parts;
}

// The last step of every road.
void trace_line(const std::string& line) { AM_TRACE_AS("do_evt", "got event -> %s", line.c_str()); }

// Whether the line of `parts` and the body comes out of the conversions byte for byte as its
// pieces are: then they are copied instead. The uuid text is valid UTF-8 already (or empty) and
// the prefixes are ASCII.
bool passes_unchanged(const LineParts& parts, const char* body, size_t body_len) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(body);
  switch (locale_codeset()) {
    case Codeset::utf8:
      return parts.body_is_na || utf8_valid(bytes, body_len);
    case Codeset::ascii:
      return ascii_only(reinterpret_cast<const unsigned char*>(parts.uuid), parts.uuid_len) &&
             (parts.body_is_na || ascii_only(bytes, body_len));
    case Codeset::other:
      break;
  }
  return false;
}

// Bytes of the line before the rest when the pieces are copied as they are.
size_t head_size(const LineParts& parts) { return parts.uuid_len + 1 + std::strlen(parts.prefix); }

// Writes the uuid text, the blank and the prefix: head_size(parts) bytes.
void write_head(const LineParts& parts, char* at) {
  std::memcpy(at, parts.uuid, parts.uuid_len);
  at += parts.uuid_len;
  *at++ = ' ';
  std::memcpy(at, parts.prefix, std::strlen(parts.prefix));
}

// The line in the locale's multibyte encoding. A character that the locale cannot encode becomes
// '?', so that an event never turns into the empty text that means "no event".
std::string encode_line(const wxString& line) {
  const wxScopedCharBuffer whole = line.mb_str(wxConvLibc);
  if (whole.length() > 0 || line.empty()) return std::string(whole.data(), whole.length());
  std::string out;
  out.reserve(line.length());
  char piece[MB_LEN_MAX];
  std::mbstate_t state{};
  for (wxString::const_iterator it = line.begin(); it != line.end(); ++it) {
    const size_t n = std::wcrtomb(piece, static_cast<wchar_t>(*it), &state);
    if (n == static_cast<size_t>(-1)) {
      state = std::mbstate_t{};
      out += '?';
    } else {
      out.append(piece, n);
    }
  }
  return out;
}

std::string render_converted(const LineParts& parts, const char* body, int body_len) {
  wxString line = wxString::FromUTF8(parts.uuid, parts.uuid_len);
  line += wxT(' ');
  line += wxString::FromAscii(parts.prefix);
  if (parts.body_is_na) {
    line += wxT("na");
  } else if (body != nullptr && body_len > 0) {
    line += wxString(body, wxConvLibc, static_cast<size_t>(body_len));
  }
  return encode_line(line);
}

// Written by qvam_init while event readers of other threads may already trace with it.
std::atomic<const char*> evt_names[kEvtKindCount];

}  // namespace

const EvtKind* evt_kind(int type) {
  return type >= 0 && type < kEvtKindCount ? &kKinds[type] : nullptr;
}

void fill_event_names() {
  for (int type = 0; type < kEvtKindCount; ++type) {
    if (kKinds[type].name != nullptr)
      evt_names[type].store(kKinds[type].name, std::memory_order_release);
  }
}

const char* evt_name(int type) {
  if (type < 0 || type >= kEvtKindCount) return "Invalid";
  const char* name = evt_names[type].load(std::memory_order_acquire);
  return name ? name : "Invalid";
}

std::string render_via_locale_conversion(const QvAmEvtHdr& hdr, const char* body, int body_len) {
  return render_converted(line_parts(hdr), body, body_len);
}

std::string render_evt_line(const QvAmEvtHdr& hdr, const char* body, size_t body_len,
                            std::string* in_place, size_t room) {
  if (body == nullptr) body_len = 0;
  const LineParts parts = line_parts(hdr);
  std::string line;
  if (passes_unchanged(parts, body, body_len)) {
    // The pieces are copied as they are: around the body where it lies when it can be.
    const size_t head = head_size(parts);
    if (in_place != nullptr && !parts.body_is_na && head == room) {
      line = std::move(*in_place);
    } else {
      const char* rest = parts.body_is_na ? kNa : body;
      const size_t rest_len = parts.body_is_na ? sizeof kNa - 1 : body_len;
      line.resize(head + rest_len);
      if (rest_len > 0) std::memcpy(&line[head], rest, rest_len);
    }
    write_head(parts, &line[0]);
  } else {
    line = render_converted(parts, body, static_cast<int>(body_len));
  }
  trace_line(line);
  return line;
}

std::string do_evt(const QvAmEvtHdr& hdr, const char* body, int body_len) {
  return render_evt_line(hdr, body, body_len > 0 ? static_cast<size_t>(body_len) : 0);
}

bool evt_line_room(const QvAmEvtHdr& hdr, size_t* room) {
  const LineParts parts = quiet_line_parts(hdr);
  if (parts.body_is_na) return false;
  *room = head_size(parts);
  return true;
}

}  // namespace qvam
