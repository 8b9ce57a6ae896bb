// DecryptRuleset: a file source, an optional cipher stage and an optional zlib stage stacked as
// OpenSSL BIOs; the content is read through the top of the stack into one Lua string.
//
// Every failure is a Lua error, which longjmps over C++ frames. The stack is therefore held by a
// Lua userdata whose finaliser frees it, so that nothing leaks even when Lua itself raises (a
// metamethod of the options table, memory running out while the result grows); on the errors
// raised here it is freed before the error is raised.

#include "ruleset.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "lua.hpp"
#include "zlib_bio.h"

namespace {

constexpr char kStackMetatable[] = "qvsp.ruleset.stack";

// With FIPS default properties a GCM decryption cannot be finalised without an expected tag.
// The files carry none, so a fixed one is given; see docs/ruleset.md for what that means.
constexpr int kGcmTagLength = 16;
const unsigned char kFixedGcmTag[kGcmTagLength] = {};

// Reads into the block's free room take at most this much: inflate then writes in long steps
// straight into the result, and a plain file is read in few system calls.
constexpr size_t kLargestRead = 1 << 20;

// Under a cipher stage, the file is read in steps of this much.
constexpr int kFileReadSize = 64 << 10;

// Buffers from this size on are asked for huge pages.
constexpr size_t kHugePageMinimum = 4 << 20;

// The size of a huge page (of transparent huge pages on x86-64).
constexpr uintptr_t kHugePage = 2 << 20;

// The content is written once, into fresh memory: with one page fault per 4 KiB page that costs
// half as much as zlib's inflate of it on a virtual machine, with huge pages a tenth of that. The
// advice covers the whole pages that hold bytes of the block, so that a block mapped for it alone
// stays one mapping, which the allocator can grow without a copy. The allocator has written its
// chunk header into the block's first page before the advice, which so became a 4 KiB page and
// would make the rest of its huge page's range fault in 4 KiB pages too (511 faults); that range
// is collapsed into a huge page at once when the block holds it whole. This changes no content,
// and where it is not supported nothing changes.
void prefer_huge_pages(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kHugePageMinimum) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  constexpr int kCollapse = 25;  // MADV_COLLAPSE, Linux 6.1 on; older kernels refuse it
  if (begin % kHugePage == 0) madvise(reinterpret_cast<void*>(begin), kHugePage, kCollapse);
#endif
}

// Opens `path` for reading and keeps it only when it is a regular file: the descriptor and the
// file's size, or -1 whatever the reason, so that a missing file, a directory, a FIFO, a device
// and a socket all give the same error. The open does not wait (without O_NONBLOCK a FIFO blocks
// in open until a writer comes); the flag is cleared again once the file is known to be regular,
// so that no read of it can ever ask for a retry. A path that does not name a regular file is
// not opened at all: opening a device can have effects of its own, and a FIFO opened even for a
// moment lets a writer's open succeed. The check of the open descriptor decides, since the path
// may name another file by then.
int open_regular_file(const char* path, size_t* size) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  int flags;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      (flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  *size = static_cast<size_t>(status.st_size);
  return fd;
}

// The file source over the descriptor, which it then owns, or null (the descriptor is closed).
// A stdio file BIO rather than a descriptor BIO: a failed read() of the latter puts nothing into
// the error queue, so a read error would end the content early and silently.
BIO* new_file_source(int fd) {
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  BIO* source = BIO_new_fp(file, BIO_CLOSE);
  if (source == nullptr) fclose(file);
  return source;
}

// The room for content that the block starts with. Without a zlib stage the content is at most
// the file's size, which is therefore all it needs. With one, the content is larger by a factor
// not known before, and the room grows by doubling from here (never past the limit); starting at
// the content limit divided by a power of two, it lands on the limit. So a call holds at most the
// larger of the file's size and twice the content (or the limit), and a little more for huge
// pages (block_size_for).
size_t initial_room(size_t file_size, bool inflating) {
  static_assert((qvsp::kRulesetContentLimit & (qvsp::kRulesetContentLimit - 1)) == 0 &&
                    (LUAL_BUFFERSIZE & (LUAL_BUFFERSIZE - 1)) == 0 &&
                    qvsp::kRulesetContentLimit >= LUAL_BUFFERSIZE,
                "the room doubles from LUAL_BUFFERSIZE onto the limit");
  if (!inflating) return file_size;
  size_t room = qvsp::kRulesetContentLimit;
  while (room / 2 >= file_size && room / 2 >= LUAL_BUFFERSIZE) room /= 2;
  return room;
}

// The content is written straight into the memory of the result string, so that it is never
// copied: one block of the state's allocator, laid out as Lua lays out a long string (`header`
// bytes that Lua fills in, the content, room for Lua's terminating zero), which becomes the new
// string's block once the content is complete (push_content). `header` is 0 when this Lua's
// layout could not be seen; the content is then copied into the result.
struct ContentBlock {
  lua_Alloc alloc;
  void* alloc_data;
  char* block;
  size_t block_size;  // as asked of the allocator
  size_t header;
  size_t room;  // for content: block_size - header - 1
  size_t size;  // of the content so far
  char* data() const { return block + header; }
};

// The size asked of the allocator for a block of at least `needed` bytes. From kHugePageMinimum
// on it is rounded up so that the block and glibc's chunk header (at most 32 bytes) fill whole
// huge pages: the kernel then maps such a block at a huge page's boundary, and all of it is
// faulted in as huge pages (a 64 MiB block that starts elsewhere takes some 500 faults of 4 KiB
// pages at its two ends, which cost as much as a fifth of the copy of a block).
size_t block_size_for(size_t needed) {
  constexpr size_t kChunkHeader = 32;
  if (needed < kHugePageMinimum) return needed;
  return (needed + kChunkHeader + kHugePage - 1) / kHugePage * kHugePage - kChunkHeader;
}

// Makes room for at least `room` bytes of content in all (more or less than now; exactly `room`
// when `exact`), keeping what is there; false when the allocator refuses.
bool resize(ContentBlock* content, size_t room, bool exact = false) {
  const size_t needed = content->header + room + 1;
  const size_t size = exact ? needed : block_size_for(needed);
  void* block = content->alloc(content->alloc_data, content->block,
                               content->block ? content->block_size : 0, size);
  if (block == nullptr) return false;
  content->block = static_cast<char*>(block);
  content->block_size = size;
  content->room = size - content->header - 1;
  prefer_huge_pages(content->block, size);
  return true;
}

void free_block(ContentBlock* content) {
  if (content->block) content->alloc(content->alloc_data, content->block, content->block_size, 0);
  content->block = nullptr;
}

// Lua's allocator, forwarded to, except that the first new string whose block fits into `block`
// (of `size` bytes, from the same allocator) gets that block, shrunk to the string's size when it
// is smaller (which an allocator never refuses).
struct BlockGivingAllocator {
  lua_Alloc original;
  void* data;
  char* block;
  size_t size;
  const char* given;  // what the string got, or null
};

void* block_giving_alloc(void* data, void* ptr, size_t old_size, size_t new_size) {
  auto* a = static_cast<BlockGivingAllocator*>(data);
  // A new object's allocation (ptr null) gives the object's type as old_size.
  if (ptr == nullptr && old_size == LUA_TSTRING && a->given == nullptr && new_size <= a->size) {
    void* given =
        new_size == a->size ? a->block : a->original(a->data, a->block, a->size, new_size);
    a->given = static_cast<const char*>(given);
    return given;
  }
  return a->original(a->data, ptr, old_size, new_size);
}

// lua_pushlstring(L, text, length), the new string's block taken from `block` when it fits: where
// the string's memory begins (`block` then belongs to the string), or null (Lua allocated it, and
// `block` is still the caller's). The collector is stopped meanwhile, so that no finaliser runs:
// the string's is then the only allocation, which cannot fail, and nothing raises while the
// wrapper is in place.
const char* push_in_block(lua_State* L, const char* text, size_t length, char* block, size_t size) {
  BlockGivingAllocator a{nullptr, nullptr, block, size, nullptr};
  a.original = lua_getallocf(L, &a.data);
  const bool collecting = lua_gc(L, LUA_GCISRUNNING, 0) != 0;
  if (collecting) lua_gc(L, LUA_GCSTOP, 0);
  lua_setallocf(L, block_giving_alloc, &a);
  lua_pushlstring(L, text, length);
  lua_setallocf(L, a.original, a.data);
  if (collecting) lua_gc(L, LUA_GCRESTART, 0);
  return a.given;
}

// Contents from this length on are handed their block: far longer than any string Lua interns
// (40 bytes), which it would look up in its string table rather than make.
constexpr size_t kHandedOverMinimum = 1024;

// The size of a long string's header in this Lua, from a new string's block to its bytes, seen
// on a probe string; 0 when it cannot be seen.
size_t string_header_size(lua_State* L) {
  static const char probe[kHandedOverMinimum] = {};
  constexpr size_t kRoom = sizeof probe + 256;
  void* data;
  const lua_Alloc alloc = lua_getallocf(L, &data);
  auto* block = static_cast<char*>(alloc(data, nullptr, 0, kRoom));
  if (block == nullptr) return 0;
  const char* given = push_in_block(L, probe, sizeof probe, block, kRoom);
  if (given == nullptr) alloc(data, block, kRoom, 0);
  const size_t header = given ? static_cast<size_t>(lua_tostring(L, -1) - given) : 0;
  lua_pop(L, 1);
  return header;
}

// Pushes the content as the result string. A long one's block, shrunk to the string's size,
// becomes the new string's memory, whose bytes are then in place already (lua_pushlstring copies
// them onto themselves, which glibc's memcpy sees and skips); otherwise the content is copied.
void push_content(lua_State* L, ContentBlock* content) {
  if (content->header > 0 && content->size >= kHandedOverMinimum &&
      (content->room == content->size || resize(content, content->size, true)) &&
      push_in_block(L, content->data(), content->size, content->block, content->block_size)) {
    content->block = nullptr;
    return;
  }
  lua_pushlstring(L, content->data(), content->size);
  free_block(content);
}

struct ReaderStack {
  BIO* top;
  ContentBlock content;
};

void release(ReaderStack* stack) {
  if (stack->top) BIO_free_all(stack->top);
  stack->top = nullptr;
  free_block(&stack->content);
}

int collect_stack(lua_State* L) {
  if (auto* stack = static_cast<ReaderStack*>(lua_touserdata(L, 1))) release(stack);
  return 0;
}

ReaderStack* new_reader_stack(lua_State* L) {
  auto* stack = static_cast<ReaderStack*>(lua_newuserdata(L, sizeof(ReaderStack)));
  stack->top = nullptr;
  stack->content = ContentBlock{};
  stack->content.alloc = lua_getallocf(L, &stack->content.alloc_data);
  if (luaL_newmetatable(L, kStackMetatable)) {
    lua_pushcfunction(L, collect_stack);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  return stack;
}

// Raises the formatted message as the error value itself, without a position in front.
int raise_message(lua_State* L, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lua_pushvfstring(L, format, args);
  va_end(args);
  return lua_error(L);
}

// Frees the stack and leaves no error of this call in the thread's queue; the caller raises.
void abandon(ReaderStack* stack) {
  release(stack);
  ERR_clear_error();
}

// Pushes options[name] and returns it as text (strings and numbers), or null with length 0. The
// value stays on the stack, which keeps the text alive for the rest of the call.
const char* option(lua_State* L, const char* name, size_t* length) {
  lua_getfield(L, 2, name);
  *length = 0;
  const char* text = lua_tolstring(L, -1, length);
  if (text == nullptr) *length = 0;
  return text;
}

bool equals(const char* text, size_t length, const char* literal) {
  return length == std::strlen(literal) && std::memcmp(text, literal, length) == 0;
}

// Absent, empty, "none" and "null" all mean: no such stage.
bool selects_nothing(const char* text, size_t length) {
  return text == nullptr || length == 0 || equals(text, length, "none") ||
         equals(text, length, "null");
}

int DecryptRuleset(lua_State* L) {
  size_t path_length = 0;
  const char* path = luaL_checklstring(L, 1, &path_length);
  if (!lua_istable(L, 2)) return raise_message(L, "Expected table of options");
  lua_settop(L, 2);
  ERR_clear_error();

  ReaderStack* stack = new_reader_stack(L);
  size_t file_length = 0;
  // A path with a zero byte inside names no file; opening its first part would read another.
  const int fd = std::strlen(path) == path_length ? open_regular_file(path, &file_length) : -1;
  if (fd >= 0) stack->top = new_file_source(fd);
  if (stack->top == nullptr) {
    abandon(stack);
    return raise_message(L, "Failed to open %s", path);
  }

  size_t alg_length;
  const char* alg = option(L, "encalg", &alg_length);
  if (!selects_nothing(alg, alg_length)) {
    size_t key_length, iv_length;
    const char* key = option(L, "key", &key_length);
    const char* iv = option(L, "iv", &iv_length);
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(alg);
    if (cipher == nullptr) {
      abandon(stack);
      return raise_message(L, "Unknown encryption cipher '%s'", alg);
    }
    const int cipher_key_length = EVP_CIPHER_get_key_length(cipher);
    if (key_length != static_cast<size_t>(cipher_key_length)) {
      abandon(stack);
      return raise_message(L, "Key length (%d) does not match cipher '%s' (%d)",
                           static_cast<int>(key_length), alg, cipher_key_length);
    }
    const int cipher_iv_length = EVP_CIPHER_get_iv_length(cipher);
    if (iv_length != static_cast<size_t>(cipher_iv_length)) {
      abandon(stack);
      return raise_message(L, "IV length (%d) does not match cipher '%s' (%d)",
                           static_cast<int>(iv_length), alg, cipher_iv_length);
    }
    BIO* cipher_stage = BIO_new(BIO_f_cipher());
    // A cipher known by name may still have no implementation in the loaded providers (legacy
    // ciphers, or any cipher under FIPS properties without a FIPS provider); reading through a
    // stage whose set-up failed would crash.
    if (cipher_stage == nullptr ||
        !BIO_set_cipher(cipher_stage, cipher, reinterpret_cast<const unsigned char*>(key),
                        reinterpret_cast<const unsigned char*>(iv), 0)) {
      BIO_free(cipher_stage);
      abandon(stack);
      return raise_message(L, "Failed to create cipher");
    }
    // The cipher stage reads 4 KiB at a time; a buffer below it reads the file in larger steps
    // (a system call per 4 KiB was a twentieth of a call's time).
    BIO* file_buffer = BIO_new(BIO_f_buffer());
    if (file_buffer == nullptr || BIO_set_read_buffer_size(file_buffer, kFileReadSize) <= 0) {
      BIO_free(file_buffer);
      BIO_free(cipher_stage);
      abandon(stack);
      return raise_message(L, "Failed to create cipher");
    }
    stack->top = BIO_push(cipher_stage, BIO_push(file_buffer, stack->top));
    if (EVP_default_properties_is_fips_enabled(nullptr) && std::strstr(alg, "gcm") != nullptr) {
      EVP_CIPHER_CTX* context = nullptr;
      BIO_get_cipher_ctx(cipher_stage, &context);
      if (context)
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagLength,
                            const_cast<unsigned char*>(kFixedGcmTag));
    }
  }

  size_t comp_length;
  const char* comp = option(L, "comp", &comp_length);
  const bool inflating =
      comp != nullptr && (equals(comp, comp_length, "z") || equals(comp, comp_length, "zlib"));
  if (inflating) {
    BIO* zlib_stage = qvsp::new_zlib_inflate_bio();
    if (zlib_stage == nullptr) {
      abandon(stack);
      return raise_message(L, "Failed to create zlib");
    }
    stack->top = BIO_push(zlib_stage, stack->top);
  } else if (!selects_nothing(comp, comp_length)) {
    abandon(stack);
    return raise_message(L, "Unsupported compression: %s", comp);
  }

  // A larger file is refused from its size, before anything is read: a sparse file of gigabytes
  // costs nothing to make and would otherwise be read to the content limit.
  if (file_length > qvsp::kRulesetFileLimit) {
    abandon(stack);
    return raise_message(L, "Failed to read ruleset: file of %I bytes is larger than %I bytes",
                         static_cast<lua_Integer>(file_length),
                         static_cast<lua_Integer>(qvsp::kRulesetFileLimit));
  }

  ContentBlock& content = stack->content;
  content.header = string_header_size(L);
  char chunk[qvsp::kRulesetReadSize];
  bool too_large = false, no_memory = !resize(&content, initial_room(file_length, inflating));
  while (!no_memory) {
    // Straight into the block's free room while it has some; otherwise through `chunk`, so that
    // the block grows only for bytes that came (the last read, which finds the end, brings none).
    const size_t room = content.room - content.size;
    const bool direct = room >= sizeof chunk;
    const int want = direct ? static_cast<int>(std::min(room, kLargestRead)) : sizeof chunk;
    const int n = BIO_read(stack->top, direct ? content.data() + content.size : chunk, want);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      // The bytes that would go past the limit are not taken: the block never grows for them.
      if (got > qvsp::kRulesetContentLimit - content.size) {
        too_large = true;
        break;
      }
      if (!direct) {
        // Doubling, but never past the limit (which it lands on from initial_room's sizes).
        const size_t doubled = std::min(std::max<size_t>(2 * content.room, LUAL_BUFFERSIZE),
                                        qvsp::kRulesetContentLimit);
        if (got > room && !resize(&content, std::max(doubled, content.size + got))) {
          no_memory = true;
          break;
        }
        std::memcpy(content.data() + content.size, chunk, got);
      }
      content.size += got;
      continue;
    }
    if (!BIO_test_flags(stack->top, BIO_FLAGS_SHOULD_RETRY)) break;
  }

  const unsigned long error = too_large || no_memory ? 0 : ERR_peek_error();
  if (too_large || no_memory || error) {
    char text[256];
    if (error) ERR_error_string_n(error, text, sizeof text);
    // The block is freed at once, with the rest of the stack.
    abandon(stack);
    if (no_memory) return raise_message(L, "not enough memory");
    if (too_large)
      return raise_message(L, "Failed to read ruleset: content larger than %I bytes",
                           static_cast<lua_Integer>(qvsp::kRulesetContentLimit));
    return raise_message(L, "Failed to read ruleset: %s (%I)", text,
                         static_cast<lua_Integer>(error));
  }
  BIO_free_all(stack->top);
  stack->top = nullptr;
  push_content(L, &content);
  return 1;
}

}  // namespace

void register_ruleset_entries(lua_State* L) {
  lua_pushstring(L, "DecryptRuleset");
  lua_pushcfunction(L, DecryptRuleset);
  lua_rawset(L, -3);
}
