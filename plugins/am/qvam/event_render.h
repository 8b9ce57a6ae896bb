#pragma once

// The event renderer: one event as its line, uuid text, a blank, the type's prefix and the body
// (or "na"), and the table of the event kinds. Every line comes out of render_evt_line; the reader
// may read the body straight into the line's own buffer, which spares the body a buffer and a
// copy of its own.

#include <cstddef>
#include <string>

#include "amInterface.h"

namespace qvam {

// Types 0..23 are known; what one type is called and how its line is made.
constexpr int kEvtKindCount = 24;
struct EvtKind {
  const char* name;    // the event-name table's entry (evt_name); null: none
  const char* prefix;  // the line's prefix; null: not a type the scripts know
  bool body_is_na;     // the body is replaced by "na"
};
// The kind of `type`; null outside 0..23.
const EvtKind* evt_kind(int type);

// Whether the line of `hdr` keeps the body, and then in `*room` what to leave in front of the
// body in a buffer that is to become the line.
bool evt_line_room(const QvAmEvtHdr& hdr, size_t* room);

// The line of `hdr` and `body_len` bytes of `body` (which may be null when body_len is 0), with
// the traces of "do_evt". With `in_place` given, the body lies in it behind `room` bytes that
// evt_line_room gave, and the line is made in that buffer when its pieces can be copied as they
// are. Uses no shared state; never fails.
std::string render_evt_line(const QvAmEvtHdr& hdr, const char* body, size_t body_len,
                            std::string* in_place = nullptr, size_t room = 0);

// The same, for a body of `body_len` bytes (nothing when 0 or less).
std::string do_evt(const QvAmEvtHdr& hdr, const char* body, int body_len);

// The same line made the general way, every piece converted through the locale. render_evt_line
// takes a byte-copying shortcut in a UTF-8 locale when that gives the same bytes; tests compare
// the two.
std::string render_via_locale_conversion(const QvAmEvtHdr& hdr, const char* body, int body_len);

}  // namespace qvam
