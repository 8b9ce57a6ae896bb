// DecryptRuleset over arbitrary file contents. The first byte chooses the stages (none, zlib,
// AES-128-CBC, both, AES-128-GCM with zlib) and whether the rest is the file itself or what the
// file holds once encrypted here under the fixed key (AES-128-CBC alone, AES-128-CBC with zlib,
// AES-128-GCM with zlib). Without a cipher, and for the files encrypted here, the result is
// checked against zlib's own reading of the bytes beneath the cipher: the content when the
// stream is complete, an error otherwise.

#include <openssl/evp.h>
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
  bool sealed;  // the input is encrypted here before it becomes the file
};
const Mode kModes[] = {
    {"none", kIv, "none", false},        {"none", kIv, "zlib", false},
    {"aes-128-cbc", kIv, "none", false}, {"aes-128-cbc", kIv, "z", false},
    {"aes-128-gcm", kGcmIv, "z", false}, {"aes-128-cbc", kIv, "none", true},
    {"aes-128-cbc", kIv, "z", true},     {"aes-128-gcm", kGcmIv, "zlib", true},
};

// The bytes encrypted with the fixed key and the mode's IV (CBC with its padding; GCM without a
// tag, as the files carry none).
std::string seal(const Mode& mode, const uint8_t* data, size_t size) {
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(mode.encalg);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::string out(size + 32, '\0');
  int n = 0, last = 0;
  if (cipher == nullptr || context == nullptr ||
      !EVP_EncryptInit_ex(context, cipher, nullptr, reinterpret_cast<const unsigned char*>(kKey),
                          reinterpret_cast<const unsigned char*>(mode.iv)) ||
      !EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &n, data,
                         static_cast<int>(size)) ||
      !EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(&out[n]), &last)) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<size_t>(n + last));
  return out;
}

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
  // The bytes the reader finds beneath the cipher stage, or the file when there is none.
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;
  const std::string sealed = mode.sealed ? seal(mode, file, file_size) : std::string();
  if (FILE* f = std::fopen(path().c_str(), "wb")) {
    if (mode.sealed)
      std::fwrite(sealed.data(), 1, sealed.size(), f);
    else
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
  if (std::string(mode.encalg) == "none" || mode.sealed) {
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
