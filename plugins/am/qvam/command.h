#pragma once

// Shared shapes of the exported commands: a plain send and a query of an opaque reply text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvam/limits.h"
#include "qvam/link.h"

namespace qvam {

// Owns a reply body handed out by the command sender.
struct ReplyBody {
  uint32_t len = 0;
  char* data = nullptr;
  ReplyBody() = default;
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;
  ~ReplyBody() { std::free(data); }
};

// The length the command sender takes for a body of `size` bytes: -1, which it refuses without
// sending, when the body is longer than kMaxBodySize.
inline int body_length(size_t size) { return size <= kMaxBodySize ? static_cast<int>(size) : -1; }

// Sends `code` with an optional body and returns the status.
inline int send(int code, const char* uuid = nullptr, const void* body = nullptr,
                size_t body_len = 0) {
  return qvamipc_dorq_vm(code, body, body_length(body_len), uuid);
}

// Sends `code` and fills `reply` with the reply body, if one came.
inline int query(int code, const char* uuid, ReplyBody& reply, const void* body = nullptr,
                 size_t body_len = 0) {
  return qvamipc_dorq_vm(code, body, body_length(body_len), uuid, &reply.len, &reply.data);
}

// The reply body as a text when the status is 0, else an empty text.
inline std::string query_text(int code, const char* uuid) {
  ReplyBody reply;
  if (query(code, uuid, reply) != 0 || reply.data == nullptr) return std::string();
  return std::string(reply.data, reply.len);
}

}  // namespace qvam
