// The zlib stage with ISA-L against the same stage with zlib alone, the oracle: over arbitrary
// deflate data, read in arbitrary pieces, both must hand out the same content and fail with the
// same error. The first byte chooses how the input becomes a stream and how it is read:
//   bit 0      0: the rest is deflate data, framed here with a zlib header and the Adler-32 of
//              what zlib makes of it (so that content zlib accepts is not refused for its
//              checksum); 1: the rest is the whole stream as it is
//   bits 1-3   the most the source below hands out per read: 1, 7, 64, 1000, 4096, 65536, ...
//   bit 4      the source asks for a retry between its reads
//   bits 5-7   the size of the reads at the top: 1, 100, 4096, 65536, 1 MiB, ...

#include <openssl/bio.h>
#include <openssl/err.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zlib_bio.h"

namespace {

// Content past this is not compared (a small stream can stand for gigabytes).
constexpr size_t kMaxContent = 4 << 20;

struct Source {
  std::string data;
  size_t at = 0;
  size_t piece = 1;
  bool retries = false;
  bool retry_next = false;
};

int source_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<Source*>(BIO_get_data(b));
  if (s->retries && (s->retry_next = !s->retry_next)) {
    BIO_set_retry_read(b);
    return -1;
  }
  const size_t n = std::min({static_cast<size_t>(len), s->piece, s->data.size() - s->at});
  s->data.copy(out, n, s->at);
  s->at += n;
  return static_cast<int>(n);
}

BIO_METHOD* source_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pieces");
    BIO_meth_set_read(m, source_read);
    BIO_meth_set_ctrl(m, [](BIO*, int, long, void*) -> long { return 0; });
    return m;
  }();
  return method;
}

struct Outcome {
  std::string content;
  unsigned long error = 0;  // the first error raised, 0 when the stream was read to its end
};

Outcome read_all(qvsp::InflateEngine engine, Source source, size_t read_size) {
  ERR_clear_error();
  BIO* bottom = BIO_new(source_method());
  BIO_set_data(bottom, &source);
  BIO_set_init(bottom, 1);
  BIO* top = BIO_push(qvsp::new_zlib_inflate_bio(engine), bottom);
  Outcome outcome;
  std::vector<char> chunk(read_size);
  while (outcome.content.size() < kMaxContent) {
    const int n = BIO_read(top, chunk.data(), static_cast<int>(read_size));
    if (n > 0) {
      outcome.content.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    if (!BIO_test_flags(top, BIO_FLAGS_SHOULD_RETRY)) break;
  }
  if (outcome.content.size() > kMaxContent) outcome.content.resize(kMaxContent);
  outcome.error = ERR_peek_error();
  ERR_clear_error();
  BIO_free_all(top);
  return outcome;
}

// What zlib makes of raw deflate data, up to kMaxContent.
std::string raw_inflate(const uint8_t* data, size_t size) {
  z_stream z{};
  std::string out;
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  unsigned char chunk[16384];
  int status;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
  } while (status == Z_OK && out.size() < kMaxContent);
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  ++data;
  --size;
  static const size_t kPieces[] = {1, 7, 64, 1000, 4096, 65536, 300000, 1 << 20};
  static const size_t kReads[] = {1, 100, 4096, 65535, 65536, 1 << 20, 3, 20000};
  Source source;
  source.piece = kPieces[(mode >> 1) & 7];
  source.retries = (mode >> 4) & 1;
  if (mode & 1) {
    source.data.assign(reinterpret_cast<const char*>(data), size);
  } else {
    const std::string content = raw_inflate(data, size);
    const uLong adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()),
                static_cast<uInt>(content.size()));
    source.data = "\x78\x9c";
    source.data.append(reinterpret_cast<const char*>(data), size);
    for (int shift = 24; shift >= 0; shift -= 8) source.data += static_cast<char>(adler >> shift);
  }
  const size_t read_size = kReads[(mode >> 5) & 7];
  const Outcome oracle = read_all(qvsp::InflateEngine::kZlib, source, read_size);
  const Outcome subject = read_all(qvsp::InflateEngine::kIsal, source, read_size);
  // The same error (and so the same message), or none; the same content when there is none.
  if (subject.error != oracle.error ||
      (oracle.error == 0 && subject.content != oracle.content)) {
    std::fprintf(stderr, "zlib: error %lx, %zu bytes; with ISA-L: error %lx, %zu bytes\n",
                 oracle.error, oracle.content.size(), subject.error, subject.content.size());
    std::abort();
  }
  return 0;
}
