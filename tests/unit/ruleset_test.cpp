// DecryptRuleset over files made here with zlib and libcrypto: every stage combination, every
// error message, the GCM behaviour and the zlib filter's retry handling.

#include "ruleset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "lua.hpp"
#include "zlib_bio.h"

using testing_support::open_fd_count;

namespace {

const std::string kKey256(32, 'k');
const std::string kKey128(16, 'q');
const std::string kIv16(16, 'i');
const std::string kIv12(12, 'g');

// Content with zero bytes, every byte value and enough length for many 4096-byte reads.
std::string sample_content(size_t size = 100000) {
  std::string s;
  s.reserve(size);
  uint32_t x = 12345;
  for (size_t i = 0; s.size() < size; ++i) {
    if (i % 7 == 0) {
      s += "rule " + std::to_string(i) + " = deny;\n";
    } else {
      x = x * 1103515245 + 12345;
      s += static_cast<char>(x >> 24);
      s += '\0';
    }
  }
  s.resize(size);
  return s;
}

std::string deflate_zlib(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                      reinterpret_cast<const Bytef*>(in.data()), in.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string encrypt(const char* name, const std::string& key, const std::string& iv,
                    const std::string& in) {
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
  EXPECT_NE(cipher, nullptr) << name;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 64, '\0');
  int n = 0, m = 0;
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())),
      1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                              reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string lua_quote(const std::string& bytes) {
  std::string out = "\"";
  char escape[8];
  for (unsigned char c : bytes) {
    std::snprintf(escape, sizeof escape, "\\%03u", c);
    out += escape;
  }
  return out + "\"";
}

// The error text of a libcrypto error code as DecryptRuleset prints it.
std::string error_text(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(text) + " (" + std::to_string(code) + ")";
}

class Ruleset : public ::testing::Test {
 protected:
  Ruleset() : L(luaL_newstate()) {
    luaL_openlibs(L);
    lua_newtable(L);
    register_ruleset_entries(L);
    lua_setglobal(L, "qvam");
    char pattern[] = "/tmp/ruleset_test.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Ruleset() override {
    lua_close(L);
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string file(const std::string& bytes) {
    const std::string path = dir_ + "/f" + std::to_string(files_.size());
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  // DecryptRuleset(path, options) where options is Lua table text; the content or, as `error`,
  // the message raised.
  std::string decrypt(const std::string& path, const std::string& options, std::string* error) {
    const std::string code = "return qvam.DecryptRuleset(" + lua_quote(path) + ", " + options + ")";
    error->clear();
    std::string content;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      *error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
    } else {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      content.assign(s ? s : "", n);
    }
    lua_settop(L, 0);
    return content;
  }

  std::string decrypt_ok(const std::string& path, const std::string& options) {
    std::string error;
    std::string content = decrypt(path, options, &error);
    EXPECT_EQ(error, "") << options;
    return content;
  }

  std::string decrypt_error(const std::string& path, const std::string& options) {
    std::string error;
    decrypt(path, options, &error);
    EXPECT_NE(error, "") << options;
    return error;
  }

  lua_State* const L;
  std::string dir_;
  std::vector<std::string> files_;
};

std::string options(const char* alg, const std::string& key, const std::string& iv,
                    const char* comp) {
  std::string t = "{";
  if (alg) t += "encalg = '" + std::string(alg) + "', ";
  t += "key = " + lua_quote(key) + ", iv = " + lua_quote(iv);
  if (comp) t += ", comp = '" + std::string(comp) + "'";
  return t + "}";
}

TEST_F(Ruleset, EveryStageCombinationGivesTheContent) {
  const std::string content = sample_content();
  const std::string z = deflate_zlib(content);
  const struct {
    std::string file_bytes;
    std::string opts;
  } cases[] = {
      {content, "{}"},
      {content, options("none", kKey256, kIv16, "none")},
      {content, options("null", kKey256, kIv16, "null")},
      {content, options("", kKey256, kIv16, "")},
      {content, "{encalg = {}, comp = true}"},  // other types count as absent
      {z, "{comp = 'z'}"},
      {z, "{comp = 'zlib'}"},
      {z, options("none", "", "", "zlib")},
      {encrypt("aes-256-cbc", kKey256, kIv16, content), options("aes-256-cbc", kKey256, kIv16, 0)},
      {encrypt("aes-256-cbc", kKey256, kIv16, z), options("aes-256-cbc", kKey256, kIv16, "zlib")},
      {encrypt("AES-128-CBC", kKey128, kIv16, z), options("AES-128-CBC", kKey128, kIv16, "z")},
      {encrypt("aes-256-gcm", kKey256, kIv12, z), options("aes-256-gcm", kKey256, kIv12, "z")},
      {encrypt("chacha20", kKey256, kIv16, content), options("chacha20", kKey256, kIv16, 0)},
      // A cipher without IV: an absent iv has length 0 and passes.
      {encrypt("aes-128-ecb", kKey128, "", z),
       "{encalg = 'aes-128-ecb', key = '" + kKey128 + "', comp = 'z'}"},
      // Numbers are read as their text.
      {encrypt("aes-128-ecb", "1234567890123456", "", content),
       "{encalg = 'aes-128-ecb', key = 1234567890123456}"},
  };
  for (const auto& c : cases) {
    const std::string got = decrypt_ok(file(c.file_bytes), c.opts);
    EXPECT_EQ(got.size(), content.size()) << c.opts;
    EXPECT_TRUE(got == content) << c.opts;
  }
}

TEST_F(Ruleset, EmptyFilesAndTrailingBytes) {
  EXPECT_EQ(decrypt_ok(file(""), "{}"), "");
  EXPECT_EQ(decrypt_ok(file(encrypt("aes-256-cbc", kKey256, kIv16, "")),
                       options("aes-256-cbc", kKey256, kIv16, 0)),
            "");
  EXPECT_EQ(decrypt_ok(file(deflate_zlib("")), "{comp = 'z'}"), "");
  // Bytes after the end of the zlib stream are not part of the content.
  EXPECT_EQ(decrypt_ok(file(deflate_zlib("abc") + "junk"), "{comp = 'z'}"), "abc");
  // Zero bytes are not a zlib stream.
  EXPECT_EQ(decrypt_error(file(""), "{comp = 'z'}"),
            "Failed to read ruleset: " +
                error_text(ERR_PACK(qvsp::zlib_filter_error_library(), 0, qvsp::kZlibTruncated)));
}

TEST_F(Ruleset, OptionErrorsInTheirOrder) {
  const std::string cbc = file(encrypt("aes-256-cbc", kKey256, kIv16, deflate_zlib("x")));
  const std::string missing = dir_ + "/missing";
  const struct {
    std::string path, opts, message;
  } cases[] = {
      {cbc, "'aes-256-cbc'", "Expected table of options"},
      {cbc, "nil", "Expected table of options"},
      {missing, "{}", "Failed to open " + missing},
      {missing, "{encalg = 'nope', comp = 'gzip'}", "Failed to open " + missing},
      {std::string(cbc) + std::string(1, '\0') + "x", "{}", "Failed to open " + cbc},
      {cbc, "{encalg = 'aes-999-cbc', comp = 'gzip'}", "Unknown encryption cipher 'aes-999-cbc'"},
      {cbc, options("aes-256-cbc", kKey128, kIv16, "gzip"),
       "Key length (16) does not match cipher 'aes-256-cbc' (32)"},
      {cbc, "{encalg = 'aes-256-cbc'}", "Key length (0) does not match cipher 'aes-256-cbc' (32)"},
      {cbc, options("aes-256-gcm", kKey256, kIv16, "z"),
       "IV length (16) does not match cipher 'aes-256-gcm' (12)"},
      {cbc, "{encalg = 'aes-128-ecb', key = '" + kKey128 + "', iv = 'x'}",
       "IV length (1) does not match cipher 'aes-128-ecb' (0)"},
      {cbc, options("aes-256-cbc", kKey256, kIv16, "gzip"), "Unsupported compression: gzip"},
      {cbc, "{comp = 'ZLIB'}", "Unsupported compression: ZLIB"},
      // Known by name, but the legacy provider that implements it is not loaded.
      {cbc, "{encalg = 'bf-cbc', key = '" + kKey128 + "', iv = '12345678'}",
       "Failed to create cipher"},
  };
  for (const auto& c : cases) {
    std::string error;
    decrypt(c.path, c.opts, &error);
    EXPECT_EQ(error, c.message) << c.opts;
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind by " << c.opts;
  }
  // A path that is not text is a standard argument error.
  ASSERT_EQ(luaL_loadstring(L, "return qvam.DecryptRuleset(nil, {})"), LUA_OK);
  ASSERT_NE(lua_pcall(L, 0, 1, 0), LUA_OK);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("bad argument #1"), std::string::npos);
  lua_settop(L, 0);
}

TEST_F(Ruleset, ReadErrorsNameTheLibraryError) {
  const std::string content = sample_content(20000);
  const std::string z = deflate_zlib(content);
  const std::string cbc_plain = encrypt("aes-256-cbc", kKey256, kIv16, content);
  const std::string cbc_z = encrypt("aes-256-cbc", kKey256, kIv16, z);
  std::string corrupt = z;
  corrupt[corrupt.size() / 2] ^= 0x55;
  const auto zlib_error = [](int reason) {
    return "Failed to read ruleset: " +
           error_text(ERR_PACK(qvsp::zlib_filter_error_library(), 0, reason));
  };
  const std::string bad_decrypt = "Failed to read ruleset: " + error_text(0x1C800064);

  const struct {
    std::string file_bytes, opts, message;
  } cases[] = {
      // Cut one block off: the new last block's padding is wrong.
      {cbc_plain.substr(0, cbc_plain.size() - 16), options("aes-256-cbc", kKey256, kIv16, 0),
       bad_decrypt},
      {cbc_z.substr(0, cbc_z.size() - 16), options("aes-256-cbc", kKey256, kIv16, "z"),
       bad_decrypt},
      {corrupt, "{comp = 'z'}", zlib_error(qvsp::kZlibInvalidData)},
      {z.substr(0, z.size() / 2), "{comp = 'z'}", zlib_error(qvsp::kZlibTruncated)},
      {"plain text, not compressed", "{comp = 'zlib'}", zlib_error(qvsp::kZlibInvalidData)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt_error(file(c.file_bytes), c.opts), c.message) << c.opts;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // A wrong key garbles everything: the padding or the zlib header fails, whichever is read first.
  EXPECT_EQ(decrypt_error(file(cbc_z), options("aes-256-cbc", std::string(32, 'w'), kIv16, "z"))
                .rfind("Failed to read ruleset: error:", 0),
            0u);
}

// A zlib stream of `size` zero bytes: about a thousandth of that on disk.
std::string deflate_zeros(size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  static const std::vector<unsigned char> zeros(1 << 20);
  std::string out;
  std::vector<unsigned char> chunk(1 << 16);
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && size > 0) {
      const size_t n = std::min(size, zeros.size());
      z.next_in = const_cast<unsigned char*>(zeros.data());
      z.avail_in = static_cast<uInt>(n);
      size -= n;
    }
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    status = deflate(&z, size == 0 ? Z_FINISH : Z_NO_FLUSH);
    EXPECT_NE(status, Z_STREAM_ERROR);
    out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

// Paths that are no regular file fail as a missing file does, at once (a FIFO without a writer
// must not block the open); files whose size or content passes the limits fail fast with their
// own message, and the call frees what it held.
TEST_F(Ruleset, HostileInputsFailFastAndFreeWhatTheyHeld) {
  using qvsp::kRulesetContentLimit;
  using qvsp::kRulesetFileLimit;
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // Sparse: the blocks are never written, so their size costs nothing.
  const auto sparse = [&](off_t size) {
    const std::string path = file("");
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
  };
  const std::string huge = sparse(off_t{3} << 30);
  const std::string over_file_limit = sparse(static_cast<off_t>(kRulesetFileLimit) + 1);
  const std::string over_content_limit = sparse(static_cast<off_t>(kRulesetContentLimit) + 1);
  const std::string bomb_z = deflate_zeros(kRulesetContentLimit + 1);
  ASSERT_LT(bomb_z.size(), size_t{1} << 20);
  const std::string bomb = file(bomb_z);
  const std::string sealed_bomb = file(encrypt("aes-256-cbc", kKey256, kIv16, bomb_z));
  const std::string too_large = "Failed to read ruleset: content larger than " +
                                std::to_string(kRulesetContentLimit) + " bytes";
  const auto file_too_large = [&](off_t size) {
    return "Failed to read ruleset: file of " + std::to_string(size) + " bytes is larger than " +
           std::to_string(kRulesetFileLimit) + " bytes";
  };
  const std::string cbc_z = options("aes-256-cbc", kKey256, kIv16, "z");
  const struct {
    std::string path, opts, message;
  } cases[] = {
      {fifo, "{}", "Failed to open " + fifo},
      {fifo, "{comp = 'z'}", "Failed to open " + fifo},
      {dir_, "{}", "Failed to open " + dir_},
      {"/dev/zero", "{}", "Failed to open /dev/zero"},
      {"/dev/zero", "{comp = 'z'}", "Failed to open /dev/zero"},
      {"/dev/null", "{}", "Failed to open /dev/null"},
      {huge, "{}", file_too_large(off_t{3} << 30)},
      {huge, cbc_z, file_too_large(off_t{3} << 30)},
      {over_file_limit, "{comp = 'z'}", file_too_large(static_cast<off_t>(kRulesetFileLimit) + 1)},
      {over_content_limit, "{}", too_large},
      {bomb, "{comp = 'z'}", too_large},
      {sealed_bomb, cbc_z, too_large},
  };
  // Should a FIFO's open ever block again, a writer that comes and goes releases it, so that the
  // case fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  const int fds = open_fd_count();
  for (const auto& c : cases) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    const int kib_before = lua_gc(L, LUA_GCCOUNT, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decrypt_error(c.path, c.opts), c.message) << c.path << " " << c.opts;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reading to the content limit takes a fraction of a second; a sanitizer build some more.
    EXPECT_LT(seconds, 10.0) << c.path << " " << c.opts;
    // Without a collection from here: the call let go of its buffer itself.
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), kib_before + 1024) << c.path << " " << c.opts;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  EXPECT_EQ(open_fd_count(), fds);
  done = true;
  watchdog.join();
}

// The limit itself is content that is still returned. (The result string takes over the block
// with the state's allocator wrapped: the host's is in place again afterwards.)
TEST_F(Ruleset, ContentOfExactlyTheLimitIsReturned) {
  const std::string bomb = file(deflate_zeros(qvsp::kRulesetContentLimit));
  void* data_before = nullptr;
  const lua_Alloc allocator_before = lua_getallocf(L, &data_before);
  const std::string got = decrypt_ok(bomb, "{comp = 'z'}");
  void* data_after = nullptr;
  EXPECT_EQ(lua_getallocf(L, &data_after), allocator_before);
  EXPECT_EQ(data_after, data_before);
  EXPECT_EQ(got.size(), qvsp::kRulesetContentLimit);
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
}

// The host's allocator, keeping every live block with its size: a free or resize that names
// another size than the block's is counted as a mismatch.
struct SizeCheckingAllocator {
  std::map<void*, size_t> live;
  int mismatches = 0;
  size_t live_bytes() const {
    size_t sum = 0;
    for (const auto& block : live) sum += block.second;
    return sum;
  }
  static void* alloc(void* data, void* ptr, size_t old_size, size_t new_size) {
    auto* self = static_cast<SizeCheckingAllocator*>(data);
    if (ptr != nullptr) {
      const auto it = self->live.find(ptr);
      if (it == self->live.end() || it->second != old_size) ++self->mismatches;
      if (it != self->live.end()) self->live.erase(it);
    }
    if (new_size == 0) {
      std::free(ptr);
      return nullptr;
    }
    void* block = std::realloc(ptr, new_size);
    if (block != nullptr)
      self->live[block] = new_size;
    else if (ptr != nullptr)
      self->live[ptr] = old_size;
    return block;
  }
};

// The content is read into a block of the host's allocator that becomes the result string's
// own: whatever the content's length and the stages, and on errors, every block goes back to the
// allocator with its size, the allocator and the collector's state are the host's again, and the
// content comes out whole.
TEST_F(Ruleset, ResultStringTakesOverTheBlockReadIntoFromTheHostsAllocator) {
  SizeCheckingAllocator host;
  lua_State* const S = lua_newstate(SizeCheckingAllocator::alloc, &host);
  luaL_openlibs(S);
  lua_newtable(S);
  register_ruleset_entries(S);
  lua_getfield(S, -1, "DecryptRuleset");
  lua_replace(S, 1);
  lua_settop(S, 1);
  // Up to 1023 bytes are copied, from 1024 on handed over; 3 MiB grows the block several times.
  const std::string long_content = sample_content(3 << 20);
  struct Case {
    std::string path, opts;
    size_t size;  // of the content, or npos: an error
  };
  std::vector<Case> cases;
  for (size_t size : {0, 10, 1023, 1024, 100000, 3 << 20}) {
    const std::string content = long_content.substr(0, size);
    const std::string z = deflate_zlib(content);
    cases.push_back({file(content), "{}", size});
    cases.push_back({file(z), "{comp = 'z'}", size});
    cases.push_back({file(encrypt("aes-256-cbc", kKey256, kIv16, z)),
                     options("aes-256-cbc", kKey256, kIv16, "z"), size});
  }
  std::string corrupt = deflate_zlib(long_content);
  corrupt[corrupt.size() * 3 / 4] ^= 0x55;
  cases.push_back({file(corrupt), "{comp = 'z'}", std::string::npos});
  cases.push_back(
      {file(deflate_zlib(long_content).substr(0, 500000)), "{comp = 'z'}", std::string::npos});
  for (bool collecting : {true, false}) {
    lua_gc(S, collecting ? LUA_GCRESTART : LUA_GCSTOP, 0);
    for (const Case& c : cases) {
      // Twice: the second call leaves no more behind than the first (which may grow the
      // state's tables for good).
      size_t after_first = 0;
      for (int round = 0; round < 2; ++round) {
        lua_pushvalue(S, 1);
        lua_pushstring(S, c.path.c_str());
        ASSERT_EQ(luaL_loadstring(S, ("return " + c.opts).c_str()), LUA_OK);
        ASSERT_EQ(lua_pcall(S, 0, 1, 0), LUA_OK);
        const int status = lua_pcall(S, 2, 1, 0);
        size_t n = 0;
        const char* got = lua_tolstring(S, -1, &n);
        if (c.size != std::string::npos) {
          ASSERT_EQ(status, LUA_OK) << got;
          EXPECT_TRUE(std::string(got, n) == long_content.substr(0, c.size)) << c.size << c.opts;
        } else {
          EXPECT_NE(status, LUA_OK);
          EXPECT_EQ(std::string(got).rfind("Failed to read ruleset: error:", 0), 0u) << got;
        }
        EXPECT_EQ(lua_gc(S, LUA_GCISRUNNING, 0) != 0, collecting);
        void* data = nullptr;
        EXPECT_EQ(lua_getallocf(S, &data), &SizeCheckingAllocator::alloc);
        EXPECT_EQ(data, &host);
        lua_settop(S, 1);
        lua_gc(S, LUA_GCCOLLECT, 0);
        if (round == 0) after_first = host.live_bytes();
      }
      EXPECT_EQ(host.live_bytes(), after_first) << c.size << " " << c.opts;
      EXPECT_EQ(host.mismatches, 0) << c.size << " " << c.opts;
    }
  }
  lua_close(S);
  EXPECT_TRUE(host.live.empty());
  EXPECT_EQ(host.mismatches, 0);
}

// GCM files carry no tag and the options give none, so nothing authenticates them: a change of
// the ciphertext changes the content silently. Only a zlib stage above notices (its checksum).
TEST_F(Ruleset, GcmWithoutFipsDoesNotDetectTampering) {
  const std::string content = sample_content(5000);
  std::string plain = encrypt("aes-256-gcm", kKey256, kIv12, content);
  plain[100] ^= 0x01;
  std::string expected = content;
  expected[100] ^= 0x01;
  EXPECT_TRUE(decrypt_ok(file(plain), options("aes-256-gcm", kKey256, kIv12, 0)) == expected);

  std::string compressed = encrypt("aes-256-gcm", kKey256, kIv12, deflate_zlib(content));
  compressed[compressed.size() / 2] ^= 0x01;
  EXPECT_EQ(decrypt_error(file(compressed), options("aes-256-gcm", kKey256, kIv12, "z"))
                .rfind("Failed to read ruleset: error:", 0),
            0u);
}

// With FIPS default properties only a FIPS provider may implement a cipher. There is none here,
// so every cipher stage fails to set up, GCM or not; reading without encryption still works.
TEST_F(Ruleset, FipsPropertiesWithoutAFipsProviderRefuseEveryCipher) {
  const std::string content = sample_content(5000);
  const std::string gcm = file(encrypt("aes-256-gcm", kKey256, kIv12, content));
  const std::string cbc = file(encrypt("aes-256-cbc", kKey256, kIv16, content));
  const std::string plain = file(content);
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  std::string gcm_error, cbc_error, plain_error;
  decrypt(gcm, options("aes-256-gcm", kKey256, kIv12, 0), &gcm_error);
  decrypt(cbc, options("aes-256-cbc", kKey256, kIv16, 0), &cbc_error);
  const bool plain_ok = decrypt(plain, "{}", &plain_error) == content;
  EVP_default_properties_enable_fips(nullptr, 0);
  EXPECT_EQ(gcm_error, "Failed to create cipher");
  EXPECT_EQ(cbc_error, "Failed to create cipher");
  EXPECT_TRUE(plain_ok) << plain_error;
}

TEST_F(Ruleset, NoDescriptorOrStackIsLeftOnAnyPath) {
  const std::string content = sample_content(50000);
  const std::string good = file(encrypt("aes-256-cbc", kKey256, kIv16, deflate_zlib(content)));
  const std::string bad = file(deflate_zlib(content).substr(0, 100));
  const int before = open_fd_count();
  std::string error;
  for (int i = 0; i < 20; ++i) {
    decrypt(good, options("aes-256-cbc", kKey256, kIv16, "z"), &error);
    decrypt(bad, "{comp = 'z'}", &error);
    decrypt(good, options("aes-256-cbc", kKey128, kIv16, "z"), &error);
    decrypt(good, options("aes-256-cbc", kKey256, kIv16, "gzip"), &error);
    decrypt(good, "{encalg = 'bf-cbc', key = '" + kKey128 + "', iv = '12345678'}", &error);
  }
  EXPECT_EQ(open_fd_count(), before);

  // An error raised by Lua itself in the middle (a metamethod of the options) leaves the open
  // file to the collector.
  ASSERT_EQ(luaL_loadstring(L, ("return qvam.DecryptRuleset(" + lua_quote(good) +
                                ", setmetatable({}, {__index = function(t, k)"
                                " if k == 'comp' then error('boom') end end}))")
                                   .c_str()),
            LUA_OK);
  EXPECT_NE(lua_pcall(L, 0, 1, 0), LUA_OK);
  lua_settop(L, 0);
  EXPECT_EQ(open_fd_count(), before + 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(Ruleset, RegistrationSetsOneEntryAndKeepsTheStack) {
  lua_newtable(L);
  const int top = lua_gettop(L);
  register_ruleset_entries(L);
  EXPECT_EQ(lua_gettop(L), top);
  lua_getfield(L, -1, "DecryptRuleset");
  EXPECT_TRUE(lua_iscfunction(L, -1));
  lua_pop(L, 1);
  lua_pushnil(L);
  int count = 0;
  while (lua_next(L, -2)) {
    ++count;
    lua_pop(L, 1);
  }
  EXPECT_EQ(count, 1);
  lua_settop(L, 0);
}

// A source that hands out a few bytes at a time and asks for a retry in between, as a
// non-blocking BIO would.
int flaky_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* data = static_cast<std::string*>(BIO_get_data(b));
  static int calls = 0;
  if (++calls % 2 == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const int n = std::min<int>({len, 7, static_cast<int>(data->size())});
  data->copy(out, static_cast<size_t>(n));
  data->erase(0, static_cast<size_t>(n));
  return n;
}

TEST(ZlibFilter, PassesRetriesUpAndLosesNothingWhateverTheReadSize) {
  const std::string content = sample_content(300000);
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "flaky");
  BIO_meth_set_read(method, flaky_read);
  BIO_meth_set_ctrl(method, [](BIO*, int, long, void*) -> long { return 0; });
  // Small reads come from the filter's own buffer, large ones are inflated in place.
  for (int read_size : {1, 4096, 65536, 200000}) {
    std::string compressed = deflate_zlib(content);
    BIO* source = BIO_new(method);
    BIO_set_data(source, &compressed);
    BIO_set_init(source, 1);
    BIO* top = BIO_push(qvsp::new_zlib_inflate_bio(), source);

    std::string out;
    std::vector<char> chunk(static_cast<size_t>(read_size));
    int retries = 0;
    for (;;) {
      const int n = BIO_read(top, chunk.data(), read_size);
      if (n > 0) {
        out.append(chunk.data(), static_cast<size_t>(n));
        continue;
      }
      if (!BIO_test_flags(top, BIO_FLAGS_SHOULD_RETRY)) break;
      ++retries;
    }
    EXPECT_GT(retries, 0) << read_size;
    EXPECT_EQ(ERR_peek_error(), 0u) << read_size;
    EXPECT_TRUE(out == content) << read_size;
    EXPECT_EQ(BIO_eof(top), 1) << read_size;
    BIO_free_all(top);
  }
  BIO_meth_free(method);
}

// zlib's deflate with its parameters changed between pieces of the content, so that one stream
// holds stored, fixed and dynamic blocks; a piece is one or more blocks.
std::string deflate_mixed(const std::string& content) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  const struct {
    int level, strategy;
  } params[] = {{0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {9, Z_DEFAULT_STRATEGY},
                {6, Z_HUFFMAN_ONLY},     {1, Z_RLE},   {6, Z_DEFAULT_STRATEGY}};
  std::string out;
  std::vector<unsigned char> chunk(1 << 16);
  const size_t piece = content.size() / 6 + 1;
  for (size_t i = 0, at = 0; at <= content.size(); ++i, at += piece) {
    const auto& p = params[i % 6];
    // Changing the parameters ends the block in progress.
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflateParams(&z, p.level, p.strategy);
      out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
    const size_t n = std::min(piece, content.size() - std::min(at, content.size()));
    z.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + std::min(at, content.size())));
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + piece > content.size();
    int status;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (last ? status != Z_STREAM_END : z.avail_in > 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// Raw deflate data of one fixed-code block holding `content` as literals only: a block far
// longer than deflate makes, for the stage's bound on what it keeps of one block.
std::string fixed_block_of_literals(const std::string& content) {
  std::string out;
  uint64_t bits = 0;
  int count = 0;
  const auto put = [&](uint32_t value, int n) {  // least significant bit first
    bits |= uint64_t{value} << count;
    count += n;
    for (; count >= 8; count -= 8, bits >>= 8) out += static_cast<char>(bits & 0xff);
  };
  const auto code = [&](uint32_t value, int n) {  // Huffman codes: most significant bit first
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1, 1);
  };
  put(1, 1);  // the last block
  put(1, 2);  // fixed codes
  for (unsigned char c : content) {
    if (c < 144)
      code(0x30 + c, 8);
    else
      code(0x190 + c - 144, 9);
  }
  code(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  return out;
}

// The zlib frame around raw deflate data whose content is `content`.
std::string zlib_frame(const std::string& raw, const std::string& content) {
  const uLong adler =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()),
              static_cast<uInt>(content.size()));
  std::string out = "\x78\x9c" + raw;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(adler >> shift);
  return out;
}

struct StageResult {
  std::string content;
  unsigned long error;
};

StageResult read_stage(qvsp::InflateEngine engine, const std::string& stream, int read_size) {
  ERR_clear_error();
  BIO* top = BIO_push(qvsp::new_zlib_inflate_bio(engine),
                      BIO_new_mem_buf(stream.data(), static_cast<int>(stream.size())));
  StageResult result;
  std::vector<char> chunk(static_cast<size_t>(read_size));
  int n;
  while ((n = BIO_read(top, chunk.data(), read_size)) > 0)
    result.content.append(chunk.data(), static_cast<size_t>(n));
  result.error = ERR_peek_error();
  ERR_clear_error();
  BIO_free_all(top);
  return result;
}

// ISA-L inflates the compressed blocks; zlib reads every header and takes over where ISA-L
// cannot finish a block. The content and the error must be zlib's alone, whatever the stream
// and however it is read.
TEST(ZlibStage, IsalEngineGivesZlibsResultForEveryStream) {
  std::string content = sample_content(400000);
  // Matches at the largest distance, across reads and blocks.
  const std::string far = sample_content(32768);
  content += far + far + far;
  const std::string mixed = deflate_mixed(content);
  // One dynamic block whose literal/length code uses two of the four codes of length 2: zlib
  // refuses the header ("invalid literal/lengths set"); ISA-L alone would make "aaa" of it.
  const std::string incomplete_code =
      zlib_frame(std::string("\x05\x80\x81\x08\x00\x00\x00\x80\x58\xf7\x97\x38\x40", 13), "aaa");
  std::string corrupt = mixed;
  corrupt[corrupt.size() / 3] ^= 0x10;
  const std::string long_content = sample_content(9 << 20);
  const std::string long_block = zlib_frame(fixed_block_of_literals(long_content), long_content);
  const int kOk = 0;
  const struct {
    const char* name;
    std::string stream;
    int reason;  // kOk, or the error's reason
    const std::string* expected;
  } cases[] = {
      {"stored, fixed and dynamic blocks", mixed, kOk, &content},
      {"the same with bytes after the stream", mixed + "trailing", kOk, &content},
      {"empty content", deflate_zlib(""), kOk, nullptr},
      {"incomplete literal/length code", incomplete_code, qvsp::kZlibInvalidData, nullptr},
      {"cut in the middle", mixed.substr(0, mixed.size() / 2), qvsp::kZlibTruncated, nullptr},
      {"cut before the trailer", mixed.substr(0, mixed.size() - 4), qvsp::kZlibTruncated, nullptr},
      {"a changed byte", corrupt, qvsp::kZlibInvalidData, nullptr},
      {"one block of 9 MiB", long_block, kOk, &long_content},
  };
  for (const auto& c : cases) {
    for (int read_size : {1, 4096, 65536, 1 << 20}) {
      if (read_size == 1 && c.stream.size() > (1 << 20)) continue;
      const StageResult zlib = read_stage(qvsp::InflateEngine::kZlib, c.stream, read_size);
      const StageResult isal = read_stage(qvsp::InflateEngine::kIsal, c.stream, read_size);
      EXPECT_EQ(isal.error, zlib.error) << c.name << ", reads of " << read_size;
      EXPECT_TRUE(isal.content == zlib.content) << c.name << ", reads of " << read_size;
      EXPECT_EQ(ERR_GET_REASON(isal.error), c.reason) << c.name << ", reads of " << read_size;
      if (c.reason == kOk) {
        EXPECT_TRUE(isal.content == (c.expected ? *c.expected : std::string()))
            << c.name << ", reads of " << read_size;
      }
    }
  }
}

}  // namespace

// The zlib stage checks the trailer with a checksum of its own: it must agree with zlib's for
// every length and alignment, and when continued piece by piece.
TEST(ZlibStageChecksum, AgreesWithZlib) {
  std::vector<unsigned char> data(70000);
  uint32_t x = 12345;
  for (auto& byte : data) byte = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
  std::vector<unsigned char> ones(70000, 0xff);
  for (const auto* bytes : {&data, &ones}) {
    for (size_t offset : {0, 1, 7, 15}) {
      for (size_t len : {0, 1, 15, 16, 17, 255, 4096, 5551, 5552, 5553, 16383, 65537}) {
        const unsigned char* p = bytes->data() + offset;
        const uLong want = adler32(adler32(0, nullptr, 0), p, static_cast<uInt>(len));
        EXPECT_EQ(qvsp::update_adler32(1, p, len), want) << "offset " << offset << " len " << len;
        const size_t half = len / 3;
        EXPECT_EQ(qvsp::update_adler32(qvsp::update_adler32(1, p, half), p + half, len - half),
                  want);
      }
    }
  }
}
