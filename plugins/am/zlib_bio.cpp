#include "zlib_bio.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qvsp {

namespace {

// Large enough that the stage below is asked for data seldom; the cipher stage hands out at most
// a few kilobytes per call anyway.
constexpr int kInputSize = 16 * 1024;
// Smaller reads are served from this much inflated output: inflate in small steps costs a fifth
// more than in large ones (a window update and a slow tail on every call).
constexpr int kOutputSize = 64 * 1024;

struct InflateState {
  z_stream stream;
  bool input_done;             // the BIO below reported the end of its data
  bool stream_done;            // inflate reached the end of the zlib stream
  bool failed;                 // an error was raised; every further read fails
  int output_pos, output_len;  // inflated bytes not yet handed out: output[pos, len)
  unsigned char input[kInputSize];
  unsigned char output[kOutputSize];
};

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

// Inflates into `out` until it is full or the stream ends; the bytes made, or what a read
// returns at the end of the data (0) or on an error or a retry (-1).
int inflate_into(BIO* b, InflateState* s, BIO* next, unsigned char* out, int out_len) {
  if (s->failed) return -1;
  if (s->stream_done) return drain(b, s, next);

  z_stream& z = s->stream;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_len);
  for (;;) {
    if (z.avail_in == 0) {
      if (s->input_done) return fail(s, kZlibTruncated, nullptr);
      const int n = BIO_read(next, s->input, kInputSize);
      if (n <= 0) {
        const int produced = out_len - static_cast<int>(z.avail_out);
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
    const int status = inflate(&z, Z_NO_FLUSH);
    const int produced = out_len - static_cast<int>(z.avail_out);
    switch (status) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        s->stream_done = true;
        return produced > 0 ? produced : drain(b, s, next);
      case Z_DATA_ERROR:
        return fail(s, kZlibInvalidData, z.msg);
      case Z_NEED_DICT:
        return fail(s, kZlibNeedsDictionary, nullptr);
      case Z_BUF_ERROR:
        // No progress was possible although input and room were given: not a zlib stream.
        return fail(s, kZlibInvalidData, z.msg);
      default:
        return fail(s, kZlibInflateFailed, z.msg);
    }
    if (z.avail_out == 0) return out_len;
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

int inflate_create(BIO* b) {
  auto* s = static_cast<InflateState*>(OPENSSL_zalloc(sizeof(InflateState)));
  if (s == nullptr) return 0;
  if (inflateInit(&s->stream) != Z_OK) {
    OPENSSL_free(s);
    return 0;
  }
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
        s->stream.avail_in = 0;
        s->input_done = s->stream_done = s->failed = false;
        s->output_pos = s->output_len = 0;
      }
      break;
    case BIO_CTRL_EOF:
      return s == nullptr || s->failed ||
             (s->stream_done && s->input_done && s->output_pos == s->output_len);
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
