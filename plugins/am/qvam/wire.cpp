/*
 * Converts the request and reply headers between structs and fixed byte offsets, so struct padding
 * never reaches the wire. A request is filled by make_rq_hdr and then encoded; each encoder and
 * its decoder must keep the same offsets.
 */
#include "qvam/wire.h"

namespace qvam {

bool make_rq_hdr(uint32_t seq, int32_t code, const char* uuid, uint32_t data_len,
                 QvAmRqHdr* hdr) {
  // Clearing first supplies the uuid's zero padding and the zero flags of a request that names a
  // machine.
  std::memset(hdr, 0, sizeof *hdr);
  hdr->version = kRqVersion;
  hdr->seq = seq;
  hdr->code = code;
  hdr->data_len = data_len;
  if (uuid == nullptr) {
    hdr->flags = QvAmRqHdr::kGlobal;
    return true;
  }
  size_t len = strnlen(uuid, kUuidSize);
  // By now the other fields are set but the uuid is blank, so a caller must not send this header.
  if (len >= kUuidSize) return false;
  std::memcpy(hdr->uuid, uuid, len);
  return true;
}

void encode_rq_hdr(const QvAmRqHdr& hdr, unsigned char out[kRqHdrSize]) {
  put_u32(out + 0, hdr.version);
  put_u32(out + 4, hdr.seq);
  put_i32(out + 8, hdr.code);
  // All 48 bytes are copied, padding included, which places data_len at 12 + 48 = 60.
  std::memcpy(out + 12, hdr.uuid, kUuidSize);
  put_u32(out + 60, hdr.data_len);
  put_u32(out + 64, hdr.flags);
}

bool decode_rq_hdr(const unsigned char* data, size_t len, QvAmRqHdr* hdr) {
  if (len < kRqHdrSize) return false;
  hdr->version = get_u32(data + 0);
  hdr->seq = get_u32(data + 4);
  hdr->code = get_i32(data + 8);
  std::memcpy(hdr->uuid, data + 12, kUuidSize);
  hdr->data_len = get_u32(data + 60);
  hdr->flags = get_u32(data + 64);
  return true;
}

void encode_rsp_hdr(const QvAmRspHdr& hdr, unsigned char out[kRspHdrSize]) {
  put_u32(out + 0, hdr.seq);
  put_i32(out + 4, hdr.status);
  put_i32(out + 8, hdr.data_len);
}

bool decode_rsp_hdr(const unsigned char* data, size_t len, QvAmRspHdr* hdr) {
  if (len < kRspHdrSize) return false;
  hdr->seq = get_u32(data + 0);
  hdr->status = get_i32(data + 4);
  hdr->data_len = get_i32(data + 8);
  return true;
}

}  // namespace qvam
