#pragma once

// Wire layout of the event header: pure encoding and decoding over byte buffers, no I/O.
// Fields are written and read at their offsets in host byte order. At the end, what the reader
// and the renderer share to build a line around a body read in place.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvam/amInterface.h"

namespace qvam {

constexpr size_t kEvtHdrSize = 68;
constexpr size_t kEvtTypeOffset = 8;
constexpr size_t kEvtUuidOffset = 12;
constexpr size_t kEvtUuidSize = 48;
constexpr size_t kEvtDataLenOffset = 60;
constexpr size_t kEvtFlagsOffset = 64;
static_assert(kEvtFlagsOffset + 4 == kEvtHdrSize, "flags are the last field of the header");
static_assert(sizeof(QvAmEvtHdr) == kEvtHdrSize, "QvAmEvtHdr mirrors the wire header");

// Fills an event header: with a uuid (copied, zero-padded; at most 48 bytes, a NUL is not
// required when it fills the field) the global flag is 0, without one the field is all zero and
// the global flag is 1. False when the uuid is longer than 48 bytes.
bool make_evt_hdr(int32_t type, const char* uuid, uint32_t data_len, QvAmEvtHdr* hdr);

void encode_evt_hdr(const QvAmEvtHdr& hdr, unsigned char out[kEvtHdrSize]);
// False when fewer than 68 bytes are given.
bool decode_evt_hdr(const unsigned char* data, size_t len, QvAmEvtHdr* hdr);

// Number of uuid bytes before the terminating NUL, at most 48.
size_t evt_uuid_len(const QvAmEvtHdr& hdr);
inline bool evt_is_global(const QvAmEvtHdr& hdr) { return (hdr.flags & QvAmEvtHdr::kGlobal) != 0; }

// The event line made around a body that was read straight into the line's own buffer, which
// spares the body a buffer and a copy of its own (event_render.cpp). evt_line_room is false for
// the types whose line drops the body; otherwise `room` is what to leave in front of the body.
// finish_evt_line turns `line`, that room followed by the body's bytes, into what
// do_evt(hdr, body, body_len) gives, with the same traces.
bool evt_line_room(const QvAmEvtHdr& hdr, size_t* room);
void finish_evt_line(const QvAmEvtHdr& hdr, size_t room, std::string& line);

}  // namespace qvam
