#pragma once

// What qvam-tap's relay, its text dump and its capture file share: how bytes are cut into
// frames, where the IM migration key is, the hex dump and its reader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file.h"

namespace tap {

// How a pair of paths cuts its bytes into frames: requests and replies, events (from the
// connecting side; the other direction whole at the end), or nothing (each direction whole).
enum class Frames { command, event, none };

// Size of the first whole frame in `pending` (0 while it is not complete) for bytes that travel
// from the connecting side (`forward`) or back.
size_t frame_size(const std::string& pending, bool forward, Frames frames);

// The IM migration key in `bytes`, which begin where a request begins (a whole request or only
// its first bytes): the text after the first NUL of a code-46 request's body, up to its own NUL
// or the end of what is there. The range of a prefix is the range of the whole cut to the prefix.
struct Range {
  size_t offset = 0;
  size_t length = 0;
};
Range key_range(const std::string& bytes);
// The same for the body (or the body's first bytes) of a code-46 request.
Range body_key_range(std::string_view body);

// Replaces `range` of `bytes` by '*'.
void mask(std::string* bytes, Range range);

// `bytes` as hexdump -C shows them (a row equal to the one before as one "*").
void hex_rows(FILE* out, const std::string& bytes);

// A text dump of qvam-tap (any --frames mode, one or both pairs) as capture records, in the
// dump's order, with time stamps 1 ms apart from 0; keys masked unless `unmasked`. `error`:
// "PATH:LINE: what" for a line that is not the tap's.
bool read_dump(const std::string& path, bool unmasked, std::vector<capture::Record>* records,
               std::string* error);

// The records of a capture file as text: one line a record (time, connection, socket, direction,
// kind, size, mask) and the payload's hex rows.
void print_records(FILE* out, const std::vector<capture::Record>& records);

}  // namespace tap
