// DecryptRuleset over arbitrary file contents. The first byte chooses the stages (none, zlib,
// AES-128-CBC, both, AES-128-GCM with zlib); the rest is the file. Without a cipher the result is
// checked against zlib's own reading of the same bytes: the content when the stream is complete,
// an error otherwise.

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lua.hpp"
#include "ruleset.h"

namespace {

// Test key and IVs of the seed corpus (fuzz/corpus/ruleset_fuzz/).
const char kKey[] = "0123456789abcdef";
const char kIv[] = "fedcba9876543210";
const char kGcmIv[] = "gcm-iv-12byt";

struct Mode {
  const char* encalg;
  const char* iv;
  const char* comp;
};
const Mode kModes[] = {
    {"none", kIv, "none"},     {"none", kIv, "zlib"},        {"aes-128-cbc", kIv, "none"},
    {"aes-128-cbc", kIv, "z"}, {"aes-128-gcm", kGcmIv, "z"},
};

// zlib's reading: true and the content when the data starts with one complete stream.
bool reference_inflate(const uint8_t* data, size_t size, std::string* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char chunk[16384];
  int status;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out->append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
  } while (status == Z_OK);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

lua_State* state() {
  static lua_State* L = [] {
    lua_State* s = luaL_newstate();
    lua_newtable(s);
    register_ruleset_entries(s);
    lua_getfield(s, -1, "DecryptRuleset");
    lua_setglobal(s, "DecryptRuleset");
    lua_pop(s, 1);
    return s;
  }();
  return L;
}

const std::string& path() {
  static const std::string p = "/tmp/ruleset_fuzz." + std::to_string(getpid());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Mode& mode = kModes[data[0] % (sizeof kModes / sizeof kModes[0])];
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;
  if (FILE* f = std::fopen(path().c_str(), "wb")) {
    std::fwrite(file, 1, file_size, f);
    std::fclose(f);
  } else {
    std::abort();
  }

  lua_State* L = state();
  lua_getglobal(L, "DecryptRuleset");
  lua_pushstring(L, path().c_str());
  lua_createtable(L, 0, 4);
  lua_pushstring(L, mode.encalg);
  lua_setfield(L, -2, "encalg");
  lua_pushstring(L, kKey);
  lua_setfield(L, -2, "key");
  lua_pushstring(L, mode.iv);
  lua_setfield(L, -2, "iv");
  lua_pushstring(L, mode.comp);
  lua_setfield(L, -2, "comp");
  const bool ok = lua_pcall(L, 2, 1, 0) == LUA_OK;
  size_t length = 0;
  const char* result = lua_tolstring(L, -1, &length);
  if (result == nullptr) std::abort();  // content and errors are both strings
  if (std::string(mode.encalg) == "none") {
    if (std::string(mode.comp) == "none") {
      if (!ok || std::string(result, length) !=
                     std::string(reinterpret_cast<const char*>(file), file_size))
        std::abort();
    } else {
      std::string expected;
      const bool complete = reference_inflate(file, file_size, &expected);
      if (ok != complete || (ok && expected != std::string(result, length))) std::abort();
    }
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
