#pragma once

// Reading of ruleset files that may be encrypted (any libcrypto cipher, chosen per call) and
// zlib-compressed: compressed first, encrypted second. See docs/ruleset.md.

struct lua_State;

namespace qvsp {

// Size of each read through the reader stack into the Lua result.
inline constexpr int kRulesetReadSize = 4096;

}  // namespace qvsp

// Sets the raw entry DecryptRuleset(path, options) into the table on the top of the stack; the
// stack is left as it was.
void register_ruleset_entries(lua_State* L);
