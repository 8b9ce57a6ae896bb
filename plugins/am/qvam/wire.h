#pragma once

// Wire records of the command channel: pure encoding and decoding over byte buffers, no I/O.
// Fields are written and read at their offsets in host byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "amInterface.h"

namespace qvam {

constexpr size_t kRqHdrSize = 68;
constexpr size_t kRspHdrSize = 12;
constexpr size_t kUuidSize = 48;
constexpr uint32_t kRqVersion = 1;

inline void put_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_i32(unsigned char* p, int32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t get_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline int32_t get_i32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t get_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the NUL-terminated text of a reply at `data`: the bytes before its first NUL, or all
// `len` bytes when there is no NUL within them.
inline size_t text_length(const char* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  const void* nul = std::memchr(data, '\0', len);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : len;
}
// The text of a reply: its bytes up to the first NUL, or to the end when there is none.
inline std::string reply_text(const char* data, size_t len) {
  return std::string(data, text_length(data, len));
}

// Fills a request header: the uuid is copied when given (zero-padded, global flag 0), else the
// field is all zero and the global flag is 1. False when the uuid does not fit with its NUL.
bool make_rq_hdr(uint32_t seq, int32_t code, const char* uuid, uint32_t data_len, QvAmRqHdr* hdr);

void encode_rq_hdr(const QvAmRqHdr& hdr, unsigned char out[kRqHdrSize]);
// False when fewer than 68 bytes are given.
bool decode_rq_hdr(const unsigned char* data, size_t len, QvAmRqHdr* hdr);

void encode_rsp_hdr(const QvAmRspHdr& hdr, unsigned char out[kRspHdrSize]);
// False when fewer than 12 bytes are given.
bool decode_rsp_hdr(const unsigned char* data, size_t len, QvAmRspHdr* hdr);

}  // namespace qvam
