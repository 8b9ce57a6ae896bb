#include "zlib_bio.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qvsp {

namespace {

// Each call of inflate ends by copying up to 32 KiB of its output into its window; with this much
// input per call (a megabyte of content or more) that copy is small beside the output.
constexpr int kInputSize = 256 * 1024;
// Smaller reads are served from this much inflated output: inflate in small steps costs a fifth
// more than in large ones (a window update and a slow tail on every call).
constexpr int kOutputSize = 64 * 1024;

// The zlib frame around the deflate data is read here and inflate runs on the raw data, so that
// the Adler-32 check is computed below (several times faster than zlib's own, which was an
// eighth of a ruleset read).
constexpr int kHeaderSize = 2;
constexpr int kDictionaryIdSize = 4;
constexpr int kTrailerSize = 4;
constexpr int kMaxWindowBits = 15;

enum class Phase {
  kHeader,   // the 2 header bytes, then the 4 of a dictionary id when the header announces one
  kData,     // deflate data
  kTrailer,  // the 4-byte Adler-32 of the content, most significant byte first
  kEnd,      // the stream is complete and checked
};

struct InflateState {
  z_stream stream;  // raw deflate
  Phase phase;
  bool input_done;  // the BIO below reported the end of its data
  bool failed;      // an error was raised; every further read fails
  int frame_len;    // bytes of the header or trailer in `frame` so far
  unsigned char frame[kHeaderSize + kDictionaryIdSize];
  uint32_t check;              // Adler-32 of the content inflated so far
  int output_pos, output_len;  // inflated bytes not yet handed out: output[pos, len)
  unsigned char input[kInputSize];
  unsigned char output[kOutputSize];
};

#if defined(__SSE2__)
uint64_t lane_sum(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}
#endif

}  // namespace

// The Adler-32 of `data` continued from `adler`, as zlib's adler32() computes it.
uint32_t update_adler32(uint32_t adler, const unsigned char* data, size_t size) {
  constexpr uint64_t kBase = 65521;
  uint64_t a = adler & 0xffff, b = adler >> 16;
#if defined(__SSE2__)
  // Over a block of 16 bytes d0..d15, a grows by their sum and b by 16 a + 16 d0 + 15 d1 + ...
  // + d15. Per run, `sums` gathers the byte sums, `prefix` the sums of the blocks before each
  // block, `weighted` the weighted sums; 1024 blocks keep every 32-bit lane of them below 2^31.
  constexpr size_t kBlocksPerRun = 1024;
  const __m128i zero = _mm_setzero_si128();
  const __m128i first_weights = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i last_weights = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (size >= 16) {
    const size_t blocks = std::min(size / 16, kBlocksPerRun);
    size -= blocks * 16;
    __m128i sums = zero, prefix = zero, weighted = zero;
    for (size_t i = 0; i < blocks; ++i, data += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      prefix = _mm_add_epi32(prefix, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), first_weights));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), last_weights));
    }
    b = (b + 16 * (blocks * a + lane_sum(prefix)) + lane_sum(weighted)) % kBase;
    a = (a + lane_sum(sums)) % kBase;
  }
#endif
  // At most 15 bytes after the runs; otherwise runs of 4096, far below 64-bit overflow.
  while (size > 0) {
    const size_t run = std::min<size_t>(size, 4096);
    for (size_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    data += run;
    size -= run;
    a %= kBase;
    b %= kBase;
  }
  return static_cast<uint32_t>(b << 16 | a);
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
    const int n = BIO_read(next, s->input, kInputSize);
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

// Moves bytes of the input into `frame` until it holds `size`; true when it does.
bool take_frame(InflateState* s, int size) {
  z_stream& z = s->stream;
  const int n = std::min(size - s->frame_len, static_cast<int>(z.avail_in));
  std::memcpy(s->frame + s->frame_len, z.next_in, static_cast<size_t>(n));
  s->frame_len += n;
  z.next_in += n;
  z.avail_in -= static_cast<uInt>(n);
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

// Inflates into `out` until it is full or the stream ends; the bytes made, or what a read
// returns at the end of the data (0) or on an error or a retry (-1).
int inflate_into(BIO* b, InflateState* s, BIO* next, unsigned char* out, int out_len) {
  if (s->failed) return -1;
  if (s->phase == Phase::kEnd) return drain(b, s, next);

  z_stream& z = s->stream;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_len);
  for (;;) {
    const int produced = out_len - static_cast<int>(z.avail_out);
    if (z.avail_in == 0) {
      if (s->input_done) return fail(s, kZlibTruncated, nullptr);
      const int n = BIO_read(next, s->input, kInputSize);
      if (n <= 0) {
        if (BIO_should_retry(next)) {
          BIO_copy_next_retry(b);
          return produced > 0 ? produced : -1;
        }
        if (n < 0) {
          // The stage below failed and said why; nothing more will come.
          s->failed = true;
          return -1;
        }
        s->input_done = true;
        continue;
      }
      z.next_in = s->input;
      z.avail_in = static_cast<uInt>(n);
    }
    switch (s->phase) {
      case Phase::kHeader: {
        const bool with_dictionary = s->frame_len >= kHeaderSize && (s->frame[1] & 0x20);
        if (!take_frame(s, with_dictionary ? kHeaderSize + kDictionaryIdSize : kHeaderSize))
          continue;
        if (with_dictionary) return fail(s, kZlibNeedsDictionary, nullptr);
        const int header = check_header(s);
        if (header < 0) return header;
        if (header == 0) s->phase = Phase::kData;
        continue;
      }
      case Phase::kData: {
        unsigned char* const from = z.next_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        s->check = update_adler32(s->check, from, static_cast<size_t>(z.next_out - from));
        switch (status) {
          case Z_OK:
            break;
          case Z_STREAM_END:
            s->phase = Phase::kTrailer;
            s->frame_len = 0;
            continue;
          case Z_DATA_ERROR:
            return fail(s, kZlibInvalidData, z.msg);
          case Z_BUF_ERROR:
            // No progress was possible although input and room were given.
            return fail(s, kZlibInvalidData, z.msg);
          default:
            return fail(s, kZlibInflateFailed, z.msg);
        }
        if (z.avail_out == 0) return out_len;
        continue;
      }
      case Phase::kTrailer: {
        if (!take_frame(s, kTrailerSize)) continue;
        const uint32_t expected = uint32_t{s->frame[0]} << 24 | uint32_t{s->frame[1]} << 16 |
                                  uint32_t{s->frame[2]} << 8 | s->frame[3];
        if (expected != s->check) return fail(s, kZlibInvalidData, "incorrect data check");
        s->phase = Phase::kEnd;
        return produced > 0 ? produced : drain(b, s, next);
      }
      case Phase::kEnd:
        return produced > 0 ? produced : drain(b, s, next);
    }
  }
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
  s->stream.avail_in = 0;
  s->phase = Phase::kHeader;
  s->input_done = s->failed = false;
  s->frame_len = 0;
  s->check = 1;  // Adler-32 of nothing
  s->output_pos = s->output_len = 0;
}

int inflate_create(BIO* b) {
  auto* s = static_cast<InflateState*>(OPENSSL_zalloc(sizeof(InflateState)));
  if (s == nullptr) return 0;
  if (inflateInit2(&s->stream, -kMaxWindowBits) != Z_OK) {
    OPENSSL_free(s);
    return 0;
  }
  start(s);
  BIO_set_data(b, s);
  BIO_set_init(b, 1);
  return 1;
}

int inflate_destroy(BIO* b) {
  if (InflateState* s = state_of(b)) {
    inflateEnd(&s->stream);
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
      if (s) {
        inflateReset(&s->stream);
        start(s);
      }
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

BIO* new_zlib_inflate_bio() {
  // Made once and kept for the life of the process, like the library's own methods.
  static BIO_METHOD* const method = make_method();
  zlib_filter_error_library();
  return method ? BIO_new(method) : nullptr;
}

}  // namespace qvsp
