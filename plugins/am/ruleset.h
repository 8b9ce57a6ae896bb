#pragma once

// Reading of ruleset files that may be encrypted (any libcrypto cipher, chosen per call) and
// zlib-compressed: compressed first, encrypted second. See docs/ruleset.md.

#include <cstddef>

struct lua_State;

namespace qvsp {

// Size of each read through the reader stack into the Lua result.
inline constexpr int kRulesetReadSize = 4096;

// The most content one call returns (256 MiB): several times the largest rulesets seen (tens of
// MiB), yet little enough that the call's peak (the block that becomes the result, about this
// much) does not hurt the host. A content that goes past it fails the call; a power of two, so
// that the block's room, which doubles, lands on it.
inline constexpr size_t kRulesetContentLimit = size_t{1} << 28;

// The largest file accepted, checked from its size before a byte is read. A file holds the
// content compressed, or as it is, and then maybe encrypted: it is larger than its content only by
// what zlib's deflate adds to data that does not compress (compressBound: under 0.04 %), the
// zlib frame and a cipher's padding (a block, at most 32 bytes). A 1/1024 margin covers all of
// that; a larger file either holds more content than the limit or bytes that are not content.
inline constexpr size_t kRulesetFileLimit = kRulesetContentLimit + kRulesetContentLimit / 1024;

}  // namespace qvsp

// Sets the raw entry DecryptRuleset(path, options) into the table on the top of the stack; the
// stack is left as it was.
void register_ruleset_entries(lua_State* L);
