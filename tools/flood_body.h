#pragma once

// The body of flood event n, shared by the daemon that sends a flood (qv_am_sim --flood) and the
// reader that checks it (qvam-load --events): "flood 000000042 " and then letters starting at
// n % 26, cut to `size` bytes. A lost, repeated, reordered or garbled event shows.

#include <cstdio>
#include <string>

inline std::string flood_body(long n, size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "flood %09ld ", n);
  std::string body(head);
  for (size_t i = 0; body.size() < size; ++i) body += static_cast<char>('a' + (n + i) % 26);
  body.resize(size);
  return body;
}
