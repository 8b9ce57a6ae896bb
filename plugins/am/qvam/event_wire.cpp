/*
 * Converts event headers between the in-memory struct and the fixed 68-byte wire form, one field
 * at a time, so the numbers need no aligned buffer.
 */
#include "qvam/event_wire.h"

#include <cstring>

#include "qvam/wire.h"

namespace qvam {

bool make_evt_hdr(int32_t type, const char* uuid, uint32_t data_len, QvAmEvtHdr* hdr) {
  std::memset(hdr, 0, sizeof *hdr);
  hdr->version = kRqVersion;
  hdr->type = type;
  hdr->data_len = data_len;
  if (uuid == nullptr) {
    hdr->flags = QvAmEvtHdr::kGlobal;
    return true;
  }
  const size_t len = std::strlen(uuid);
  // On false, hdr is already cleared and holds the version, type and length, but no uuid and no
  // global flag.
  if (len > kEvtUuidSize) return false;
  std::memcpy(hdr->uuid, uuid, len);
  return true;
}

void encode_evt_hdr(const QvAmEvtHdr& hdr, unsigned char out[kEvtHdrSize]) {
  put_u32(out + 0, hdr.version);
  put_u32(out + 4, hdr.seq);
  put_i32(out + kEvtTypeOffset, hdr.type);
  std::memcpy(out + kEvtUuidOffset, hdr.uuid, kEvtUuidSize);
  put_u32(out + kEvtDataLenOffset, hdr.data_len);
  put_u32(out + kEvtFlagsOffset, hdr.flags);
}

bool decode_evt_hdr(const unsigned char* data, size_t len, QvAmEvtHdr* hdr) {
  // Checked before the first store, so a refused buffer leaves hdr as it was.
  if (data == nullptr || len < kEvtHdrSize) return false;
  hdr->version = get_u32(data + 0);
  hdr->seq = get_u32(data + 4);
  hdr->type = get_i32(data + kEvtTypeOffset);
  std::memcpy(hdr->uuid, data + kEvtUuidOffset, kEvtUuidSize);
  hdr->data_len = get_u32(data + kEvtDataLenOffset);
  hdr->flags = get_u32(data + kEvtFlagsOffset);
  return true;
}

// The bounded scan matters because a 48-byte uuid fills the field without a NUL.
size_t evt_uuid_len(const QvAmEvtHdr& hdr) { return strnlen(hdr.uuid, kEvtUuidSize); }

}  // namespace qvam
