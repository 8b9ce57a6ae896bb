#include "zlib_bio.h"

#include <isa-l/igzip_lib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qvsp {

namespace {

// Input is read from the BIO below in steps of this much. Each call of the inflaters ends by
// copying up to 32 KiB of its output into its history; with this much input per call (a megabyte
// of content or more) that copy is small beside the output.
constexpr size_t kInputSize = 256 * 1024;
// Smaller reads are served from this much inflated output: inflating in small steps costs a
// fifth more than in large ones (a history update and a slow tail on every call).
constexpr int kOutputSize = 64 * 1024;

// The zlib frame around the deflate data is read here and the deflate data is inflated raw, so
// that the Adler-32 check is computed by ISA-L's (seven times as fast as zlib's own, which was an
// eighth of a ruleset read).
constexpr int kHeaderSize = 2;
constexpr int kDictionaryIdSize = 4;
constexpr int kTrailerSize = 4;
constexpr int kMaxWindowBits = 15;
constexpr size_t kHistorySize = size_t{1} << kMaxWindowBits;
// A compressed block is kept whole while ISA-L inflates it; one longer than this (deflate makes
// blocks of some ten KiB) goes to zlib, which keeps only what it has not read yet.
constexpr size_t kLongestKeptBlock = 8 << 20;

// The deflate data is a sequence of blocks. zlib reads the header of every block, and so decides
// whether it is valid, and copies the stored blocks; ISA-L, about three times as fast, inflates
// the compressed blocks. It is handed one block at a time, its header marked as the last, so that
// it stops at the block's end, where zlib reads the next header; the 32 KiB of content before the
// block are its history. ISA-L alone accepts some blocks that zlib refuses (Huffman codes with
// unused or too many codes), and is sometimes stricter, or quicker to refuse than zlib is to run
// out of input. So whenever ISA-L cannot finish a block (or the block's compressed data grows
// past kLongestKeptBlock), zlib inflates the stream from that block's start to the end instead,
// with the same history, skipping what ISA-L already handed out: the content and every error are
// then zlib's. A BIO made with the zlib engine does this from the first block on.
//
// ISA-L is started inside the input, at any bit, through the bit buffer of its state
// (read_in, read_in_length, next_in, avail_in); after a block it reports there where the block
// ended.
enum class Phase {
  kHeader,   // the 2 header bytes, then the 4 of a dictionary id when the header announces one
  kBlock,    // zlib reads the header of the block at `block_bit`
  kStored,   // zlib copies a stored block
  kIsal,     // ISA-L inflates a compressed block
  kZlib,     // zlib inflates everything from the block at `block_bit` on
  kTrailer,  // the 4-byte Adler-32 of the content, most significant byte first
  kEnd,      // the stream is complete and checked
};

struct InflateState {
  z_stream zlib;  // raw deflate
  inflate_state isal;
  InflateEngine engine;
  Phase phase;
  bool input_done;  // the BIO below reported the end of its data
  bool failed;      // an error was raised; every further read fails
  bool last_block;  // the block at `block_bit` is the last one of the stream
  int frame_len;    // bytes of the header or trailer in `frame` so far
  unsigned char frame[kHeaderSize + kDictionaryIdSize];
  uint32_t check;  // Adler-32 of the content handed out so far
  // What was read from the BIO below and not yet dropped: input[0, input_len). In the frame
  // phases `pos` is the next byte to read; in the block phases everything from the start of the
  // block at `block_bit` on is kept, so that zlib can take that block over.
  unsigned char* input;
  size_t input_len, input_capacity, pos;
  uint64_t block_bit;  // the bit of `input` where the current block's header starts
  uint64_t block_out;  // content of the current block handed out so far (ISA-L)
  uint64_t skip;       // content zlib makes again before it hands out more (after a takeover)
  // The history of the current block: the last 32 KiB of content before it (or all, while there
  // is less). It is read where it lies, in the caller's buffer, while the call that started the
  // block lasts, and copied into `saved` only when the block outlives the call.
  const unsigned char* history;
  size_t history_len;
  size_t tail_len;  // the last 32 KiB of content handed out by the calls before this one
  unsigned char tail[kHistorySize];
  unsigned char saved[kHistorySize];
  int output_pos, output_len;  // inflated bytes not yet handed out: output[pos, len)
  unsigned char output[kOutputSize];
};

}  // namespace

// The Adler-32 of `data` continued from `adler`, as zlib's adler32() computes it: ISA-L's, with
// vector code chosen for the CPU (AVX2 here: 22 GB/s, zlib's 3, SSE2 code of our own 16).
uint32_t update_adler32(uint32_t adler, const unsigned char* data, size_t size) {
  return isal_adler32(adler, data, size);
}

namespace {

ERR_STRING_DATA error_strings[6];

int load_error_strings() {
  const int lib = ERR_get_next_error_library();
  const struct {
    int reason;
    const char* text;
  } reasons[] = {
      {0, "zlib"},
      {kZlibInvalidData, "invalid compressed data"},
      {kZlibTruncated, "truncated compressed data"},
      {kZlibNeedsDictionary, "compressed data needs a preset dictionary"},
      {kZlibInflateFailed, "inflate failed"},
  };
  int i = 0;
  for (const auto& r : reasons) {
    error_strings[i].error = ERR_PACK(lib, 0, r.reason);
    error_strings[i].string = r.text;
    ++i;
  }
  error_strings[i] = {0, nullptr};
  ERR_load_strings_const(error_strings);
  return lib;
}

InflateState* state_of(BIO* b) { return static_cast<InflateState*>(BIO_get_data(b)); }

int fail(InflateState* s, int reason, const char* detail) {
  s->failed = true;
  if (detail)
    ERR_raise_data(zlib_filter_error_library(), reason, "%s", detail);
  else
    ERR_raise(zlib_filter_error_library(), reason);
  return -1;
}

// Reads the BIO below to its end, discarding what comes; 0 at the end, -1 on an error or a
// retry (whose state is copied up).
int drain(BIO* b, InflateState* s, BIO* next) {
  while (!s->input_done) {
    const int n = BIO_read(next, s->input, static_cast<int>(kInputSize));
    if (n > 0) continue;
    if (BIO_should_retry(next)) {
      BIO_copy_next_retry(b);
      return -1;
    }
    s->input_done = true;
    if (n < 0) return -1;
  }
  return 0;
}

size_t offset_of(const InflateState* s, const unsigned char* p) {
  return static_cast<size_t>(p - s->input);
}

// The first byte that must stay in `input`: the next one to read in the frame phases and where
// zlib reads on its own; the first of the current block's header while ISA-L may still be given
// the block or hand it over to zlib.
size_t kept_from(const InflateState* s) {
  switch (s->phase) {
    case Phase::kHeader:
    case Phase::kTrailer:
    case Phase::kEnd:
      return s->pos;
    case Phase::kStored:
    case Phase::kZlib:
      return offset_of(s, s->zlib.next_in);
    case Phase::kBlock:
    case Phase::kIsal:
      break;
  }
  return static_cast<size_t>(s->block_bit / 8);
}

// Drops the bytes before kept_from(), reads more from the BIO below behind the rest and points
// the reader of the current phase at the same byte as before. 1 when bytes came, 0 at the end
// of the data, -1 on an error or a retry (whose state is copied up).
int read_more(BIO* b, InflateState* s, BIO* next) {
  const size_t keep = kept_from(s);
  const size_t zlib_at = offset_of(s, s->zlib.next_in), isal_at = offset_of(s, s->isal.next_in);
  if (keep > 0) {
    std::memmove(s->input, s->input + keep, s->input_len - keep);
    s->input_len -= keep;
    s->pos -= std::min(s->pos, keep);
    s->block_bit -= std::min<uint64_t>(s->block_bit, uint64_t{keep} * 8);
  }
  // A block that is longer than half the buffer makes it grow: all of it is kept until it ends.
  // (The kept start of a block of ordinary length is read behind, in a little less than a step.)
  if (s->input_capacity - s->input_len < kInputSize / 2) {
    const size_t capacity = std::max(2 * s->input_capacity, s->input_len + kInputSize);
    auto* larger = static_cast<unsigned char*>(OPENSSL_realloc(s->input, capacity));
    if (larger == nullptr) return fail(s, kZlibInflateFailed, "out of memory");
    s->input = larger;
    s->input_capacity = capacity;
  }
  const auto repoint = [&](size_t at, size_t* avail) {
    at = at >= keep ? at - keep : 0;
    *avail = s->input_len - std::min(at, s->input_len);
    return s->input + at;
  };
  const size_t room = std::min(kInputSize, s->input_capacity - s->input_len);
  const int n = BIO_read(next, s->input + s->input_len, static_cast<int>(room));
  if (n > 0) s->input_len += static_cast<size_t>(n);
  size_t avail;
  s->zlib.next_in = repoint(zlib_at, &avail);
  s->zlib.avail_in = static_cast<uInt>(avail);
  s->isal.next_in = repoint(isal_at, &avail);
  s->isal.avail_in = static_cast<uint32_t>(avail);
  if (n > 0) return 1;
  if (BIO_should_retry(next)) {
    BIO_copy_next_retry(b);
    return -1;
  }
  if (n < 0) {
    // The stage below failed and said why; nothing more will come.
    s->failed = true;
    return -1;
  }
  s->input_done = true;
  return 0;
}

// Moves bytes of the input into `frame` until it holds `size`; true when it does.
bool take_frame(InflateState* s, int size) {
  const int n =
      static_cast<int>(std::min(static_cast<size_t>(size - s->frame_len), s->input_len - s->pos));
  std::memcpy(s->frame + s->frame_len, s->input + s->pos, static_cast<size_t>(n));
  s->frame_len += n;
  s->pos += static_cast<size_t>(n);
  return s->frame_len == size;
}

// Checks the header in `frame` as zlib does; 0 when the deflate data may follow, 1 when a
// dictionary id must be read first, or the result of `fail`.
int check_header(InflateState* s) {
  const unsigned cmf = s->frame[0], flg = s->frame[1];
  if ((cmf << 8 | flg) % 31 != 0) return fail(s, kZlibInvalidData, "incorrect header check");
  if ((cmf & 0x0f) != Z_DEFLATED) return fail(s, kZlibInvalidData, "unknown compression method");
  if ((cmf >> 4) + 8 > kMaxWindowBits) return fail(s, kZlibInvalidData, "invalid window size");
  return (flg & 0x20) ? 1 : 0;
}

// Points zlib, reset, at the block that starts at `block_bit`.
void zlib_at_block(InflateState* s) {
  inflateReset(&s->zlib);
  const size_t byte = static_cast<size_t>(s->block_bit / 8);
  const int bit = static_cast<int>(s->block_bit % 8);
  s->zlib.next_in = s->input + byte;
  if (bit != 0) {
    inflatePrime(&s->zlib, 8 - bit, s->input[byte] >> bit);
    ++s->zlib.next_in;
  }
  s->zlib.avail_in = static_cast<uInt>(s->input_len - offset_of(s, s->zlib.next_in));
}

// The block at `block_bit` comes next: zlib reads its header (the zlib engine: all the rest).
void start_block(InflateState* s) {
  if (s->engine == InflateEngine::kZlib) {
    s->phase = Phase::kZlib;
    s->skip = 0;
  } else {
    s->phase = Phase::kBlock;
  }
  zlib_at_block(s);
}

// zlib inflates from the start of the current block on, with the content before it as its
// history, and hands out only what ISA-L has not.
void take_over(InflateState* s) {
  zlib_at_block(s);
  if (s->history_len > 0)
    inflateSetDictionary(&s->zlib, s->history, static_cast<uInt>(s->history_len));
  s->skip = s->block_out;
  s->phase = Phase::kZlib;
}

// ISA-L inflates the block whose header zlib has accepted: from its first bit, the header marked
// as the last one, with the last 32 KiB of content as its history.
// `out` holds the `produced` bytes of content made by this call so far.
void start_isal(InflateState* s, const unsigned char* out, size_t produced) {
  isal_inflate_reset(&s->isal);
  s->isal.crc_flag = ISAL_DEFLATE;
  if (produced >= kHistorySize) {
    s->history = out + produced - kHistorySize;
    s->history_len = kHistorySize;
  } else {
    const size_t before = std::min(s->tail_len, kHistorySize - produced);
    std::memcpy(s->saved, s->tail + s->tail_len - before, before);
    std::memcpy(s->saved + before, out, produced);
    s->history = s->saved;
    s->history_len = before + produced;
  }
  if (s->history_len > 0)
    isal_inflate_set_dict(&s->isal, const_cast<unsigned char*>(s->history),
                          static_cast<uint32_t>(s->history_len));
  const size_t byte = static_cast<size_t>(s->block_bit / 8);
  const int bit = static_cast<int>(s->block_bit % 8);
  s->isal.read_in = static_cast<uint64_t>(s->input[byte] >> bit) | 1;
  s->isal.read_in_length = 8 - bit;
  s->isal.next_in = s->input + byte + 1;
  s->isal.avail_in = static_cast<uint32_t>(s->input_len - byte - 1);
  s->block_out = 0;
  s->phase = Phase::kIsal;
}

// The content of the current block ends at `end_bit`: the next one starts there, or the
// trailer at the next whole byte.
void end_block(InflateState* s, uint64_t end_bit) {
  if (s->last_block) {
    s->pos = static_cast<size_t>((end_bit + 7) / 8);
    s->frame_len = 0;
    s->phase = Phase::kTrailer;
  } else {
    s->block_bit = end_bit;
    start_block(s);
  }
}

// Content handed out goes into the checksum.
void account(InflateState* s, const unsigned char* data, size_t size) {
  s->check = update_adler32(s->check, data, size);
}

// At the end of a call that made the `produced` bytes in `out`: what the next blocks may need of
// them as history is kept.
void end_call(InflateState* s, const unsigned char* out, size_t produced) {
  if (s->engine == InflateEngine::kZlib || s->phase == Phase::kZlib) return;
  if (s->phase == Phase::kIsal && s->history != s->saved) {
    std::memcpy(s->saved, s->history, s->history_len);
    s->history = s->saved;
  }
  if (produced >= kHistorySize) {
    std::memcpy(s->tail, out + produced - kHistorySize, kHistorySize);
    s->tail_len = kHistorySize;
    return;
  }
  const size_t keep = std::min(s->tail_len, kHistorySize - produced);
  std::memmove(s->tail, s->tail + s->tail_len - keep, keep);
  std::memcpy(s->tail + keep, out, produced);
  s->tail_len = keep + produced;
}

// The end bit of the input that zlib has consumed: z.next_in less the bits it holds unused.
uint64_t zlib_bit(const InflateState* s) {
  return uint64_t{offset_of(s, s->zlib.next_in)} * 8 - static_cast<uint64_t>(s->zlib.data_type & 7);
}

// Inflates into `out` until it is full or the stream ends; the bytes made, or what a read
// returns at the end of the data (0) or on an error or a retry (-1).
int inflate_some(BIO* b, InflateState* s, BIO* next, unsigned char* out, int out_len) {
  if (s->failed) return -1;
  if (s->phase == Phase::kEnd) return drain(b, s, next);

  int produced = 0;
  // Needs more input: 1 to go on, otherwise what to return.
  const auto more = [&]() -> int {
    if (s->input_done) return fail(s, kZlibTruncated, nullptr);
    const int r = read_more(b, s, next);
    if (r >= 0) return 1;
    return (!s->failed && produced > 0) ? produced : -1;
  };
  // After a call of zlib's inflate that did not end the stream: 1 to go on, or an error.
  const auto after_zlib = [&](int status) -> int {
    if (status == Z_DATA_ERROR) return fail(s, kZlibInvalidData, s->zlib.msg);
    if (status != Z_OK && status != Z_BUF_ERROR) return fail(s, kZlibInflateFailed, s->zlib.msg);
    return 1;
  };
  // zlib stopped with room left: for want of input, which is read (at the end of the data the
  // stream is truncated), or with input left but no progress possible, which is an error. zlib
  // is asked again whenever its input ran out, since it may still have work without any (the
  // rest of a match, or an error it finds only then): so its verdict is the same whatever the
  // size of the reads.
  const auto when_stopped = [&](int status) -> int {
    if (s->zlib.avail_in == 0) return more();
    if (status == Z_BUF_ERROR) return fail(s, kZlibInvalidData, s->zlib.msg);
    return 1;
  };
  for (;;) {
    switch (s->phase) {
      case Phase::kHeader: {
        if (s->pos == s->input_len) {
          const int r = more();
          if (r != 1) return r;
          continue;
        }
        const bool with_dictionary = s->frame_len >= kHeaderSize && (s->frame[1] & 0x20);
        if (!take_frame(s, with_dictionary ? kHeaderSize + kDictionaryIdSize : kHeaderSize))
          continue;
        if (with_dictionary) return fail(s, kZlibNeedsDictionary, nullptr);
        const int header = check_header(s);
        if (header < 0) return header;
        if (header == 0) {
          s->block_bit = uint64_t{s->pos} * 8;
          start_block(s);
        }
        continue;
      }
      case Phase::kBlock: {
        // Stops at the end of the header; nothing is written before.
        s->zlib.next_out = out + produced;
        s->zlib.avail_out = static_cast<uInt>(out_len - produced);
        const int status = inflate(&s->zlib, Z_TREES);
        const int r = after_zlib(status);
        if (r != 1) return r;
        if (!(s->zlib.data_type & 256)) {
          const int m = when_stopped(status);
          if (m != 1) return m;
          continue;
        }
        s->last_block = (s->zlib.data_type & 64) != 0;
        const size_t byte = static_cast<size_t>(s->block_bit / 8);
        const unsigned bits =
            s->input[byte] | (byte + 1 < s->input_len ? s->input[byte + 1] << 8 : 0);
        if (((bits >> (s->block_bit % 8) >> 1) & 3) == 0)
          s->phase = Phase::kStored;
        else
          start_isal(s, out, static_cast<size_t>(produced));
        continue;
      }
      case Phase::kStored: {
        if (produced == out_len) return produced;
        unsigned char* const from = out + produced;
        s->zlib.next_out = from;
        s->zlib.avail_out = static_cast<uInt>(out_len - produced);
        const int status = inflate(&s->zlib, Z_BLOCK);
        const size_t made = static_cast<size_t>(s->zlib.next_out - from);
        account(s, from, made);
        produced += static_cast<int>(made);
        const int r = after_zlib(status);
        if (r != 1) return r;
        if (s->zlib.data_type & 128) {
          end_block(s, zlib_bit(s));
          continue;
        }
        if (s->zlib.avail_out == 0) return produced;
        const int m = when_stopped(status);
        if (m != 1) return m;
        continue;
      }
      case Phase::kIsal: {
        if (produced == out_len) return produced;
        unsigned char* const from = out + produced;
        s->isal.next_out = from;
        s->isal.avail_out = static_cast<uint32_t>(out_len - produced);
        const int status = isal_inflate(&s->isal);
        const size_t made = static_cast<size_t>(s->isal.next_out - from);
        account(s, from, made);
        s->block_out += made;
        produced += static_cast<int>(made);
        if (status < 0) {
          take_over(s);
          continue;
        }
        if (s->isal.block_state == ISAL_BLOCK_FINISH) {
          end_block(s, uint64_t{offset_of(s, s->isal.next_in)} * 8 -
                           static_cast<uint64_t>(s->isal.read_in_length));
          continue;
        }
        if (s->isal.avail_out == 0) return produced;
        if (s->input_done || s->input_len - s->block_bit / 8 > kLongestKeptBlock) {
          take_over(s);
          continue;
        }
        if (read_more(b, s, next) < 0) return (!s->failed && produced > 0) ? produced : -1;
        continue;
      }
      case Phase::kZlib: {
        if (produced == out_len) return produced;
        // What ISA-L already handed out is made again and dropped.
        unsigned char skipped[16384];
        const bool skipping = s->skip > 0;
        unsigned char* const from = skipping ? skipped : out + produced;
        s->zlib.next_out = from;
        s->zlib.avail_out = skipping
                                ? static_cast<uInt>(std::min<uint64_t>(s->skip, sizeof skipped))
                                : static_cast<uInt>(out_len - produced);
        const int status = inflate(&s->zlib, Z_NO_FLUSH);
        const size_t made = static_cast<size_t>(s->zlib.next_out - from);
        if (skipping) {
          s->skip -= made;
        } else {
          account(s, from, made);
          produced += static_cast<int>(made);
        }
        if (status == Z_STREAM_END) {
          s->pos = offset_of(s, s->zlib.next_in);
          s->frame_len = 0;
          s->phase = Phase::kTrailer;
          continue;
        }
        const int r = after_zlib(status);
        if (r != 1) return r;
        if (s->zlib.avail_out == 0) {
          if (skipping) continue;
          return produced;
        }
        const int m = when_stopped(status);
        if (m != 1) return m;
        continue;
      }
      case Phase::kTrailer: {
        if (s->pos >= s->input_len) {
          const int r = more();
          if (r != 1) return r;
          continue;
        }
        if (!take_frame(s, kTrailerSize)) continue;
        const uint32_t expected = uint32_t{s->frame[0]} << 24 | uint32_t{s->frame[1]} << 16 |
                                  uint32_t{s->frame[2]} << 8 | s->frame[3];
        if (expected != s->check) return fail(s, kZlibInvalidData, "incorrect data check");
        s->phase = Phase::kEnd;
        s->input_len = s->pos = 0;
        return produced > 0 ? produced : drain(b, s, next);
      }
      case Phase::kEnd:
        return produced > 0 ? produced : drain(b, s, next);
    }
  }
}

int inflate_into(BIO* b, InflateState* s, BIO* next, unsigned char* out, int out_len) {
  const int n = inflate_some(b, s, next, out, out_len);
  end_call(s, out, n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

int inflate_read(BIO* b, char* out, int out_len) {
  InflateState* s = state_of(b);
  BIO* next = BIO_next(b);
  if (s == nullptr || next == nullptr || out == nullptr || out_len <= 0) return 0;
  BIO_clear_retry_flags(b);
  if (s->output_pos == s->output_len) {
    if (out_len >= kOutputSize)
      return inflate_into(b, s, next, reinterpret_cast<unsigned char*>(out), out_len);
    const int n = inflate_into(b, s, next, s->output, kOutputSize);
    if (n <= 0) return n;
    s->output_pos = 0;
    s->output_len = n;
  }
  const int n = std::min(out_len, s->output_len - s->output_pos);
  std::memcpy(out, s->output + s->output_pos, static_cast<size_t>(n));
  s->output_pos += n;
  return n;
}

// The state of a new stream, with nothing read yet.
void start(InflateState* s) {
  inflateReset(&s->zlib);
  s->zlib.next_in = s->input;
  s->zlib.avail_in = 0;
  isal_inflate_reset(&s->isal);
  s->isal.next_in = s->input;
  s->isal.avail_in = 0;
  s->phase = Phase::kHeader;
  s->input_done = s->failed = s->last_block = false;
  s->frame_len = 0;
  s->check = 1;  // Adler-32 of nothing
  s->input_len = s->pos = 0;
  s->block_bit = s->block_out = s->skip = 0;
  s->history = s->saved;
  s->history_len = s->tail_len = 0;
  s->output_pos = s->output_len = 0;
}

int inflate_create(BIO* b) {
  auto* s = static_cast<InflateState*>(OPENSSL_zalloc(sizeof(InflateState)));
  if (s == nullptr) return 0;
  s->input = static_cast<unsigned char*>(OPENSSL_malloc(kInputSize));
  if (s->input == nullptr || inflateInit2(&s->zlib, -kMaxWindowBits) != Z_OK) {
    OPENSSL_free(s->input);
    OPENSSL_free(s);
    return 0;
  }
  s->input_capacity = kInputSize;
  isal_inflate_init(&s->isal);
  s->engine = InflateEngine::kIsal;
  start(s);
  BIO_set_data(b, s);
  BIO_set_init(b, 1);
  return 1;
}

int inflate_destroy(BIO* b) {
  if (InflateState* s = state_of(b)) {
    inflateEnd(&s->zlib);
    OPENSSL_free(s->input);
    OPENSSL_free(s);
  }
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

long inflate_ctrl(BIO* b, int cmd, long num, void* ptr) {
  InflateState* s = state_of(b);
  BIO* next = BIO_next(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
      if (s) start(s);
      break;
    case BIO_CTRL_EOF:
      return s == nullptr || s->failed ||
             (s->phase == Phase::kEnd && s->input_done && s->output_pos == s->output_len);
    case BIO_CTRL_PENDING:
      // Only what is inflated already; what inflate will make of the input is not known.
      return s ? s->output_len - s->output_pos : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DUP:
      return 0;
    default:
      break;
  }
  return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

long inflate_callback_ctrl(BIO* b, int cmd, BIO_info_cb* fp) {
  BIO* next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

BIO_METHOD* make_method() {
  const int index = BIO_get_new_index();
  if (index < 0) return nullptr;
  BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_FILTER, "zlib inflate");
  if (method == nullptr) return nullptr;
  if (!BIO_meth_set_read(method, inflate_read) || !BIO_meth_set_ctrl(method, inflate_ctrl) ||
      !BIO_meth_set_callback_ctrl(method, inflate_callback_ctrl) ||
      !BIO_meth_set_create(method, inflate_create) ||
      !BIO_meth_set_destroy(method, inflate_destroy)) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

}  // namespace

int zlib_filter_error_library() {
  static const int lib = load_error_strings();
  return lib;
}

BIO* new_zlib_inflate_bio(InflateEngine engine) {
  // Made once and kept for the life of the process, like the library's own methods.
  static BIO_METHOD* const method = make_method();
  zlib_filter_error_library();
  BIO* b = method ? BIO_new(method) : nullptr;
  if (b) state_of(b)->engine = engine;
  return b;
}

}  // namespace qvsp
