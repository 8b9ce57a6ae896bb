#pragma once

// Wire layout of the event header: pure encoding and decoding over byte buffers, no I/O.
// Fields are written and read at their offsets in host byte order.

#include <cstddef>
#include <cstdint>

#include "amInterface.h"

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

}  // namespace qvam
