#pragma once

#include <cstddef>
#include <cstdint>

// A read-only filter BIO that inflates a zlib stream (RFC 1950) read from the BIO below it. It is
// stacked where libcrypto's own zlib stage would stand, which Debian's build lacks.
//
// A read of 64 KiB or more is inflated straight into the caller's buffer; smaller ones are served
// from an internal buffer of 64 KiB. The retry state of the BIO below is passed up unchanged.
// Corrupt data (header, deflate data or Adler-32 check), a stream that needs a preset dictionary
// and a stream cut off before its end are errors: the read returns -1 and the error queue says
// which, under the library "zlib". After the end of the stream the BIO below is read to its end
// and the rest is discarded, so that the stages below finish (a cipher checks its padding) and
// report their errors.
//
// The compressed blocks are inflated by ISA-L, the block headers read and the stored blocks copied
// by zlib, and zlib takes over wherever ISA-L cannot finish a block: content and errors are always
// those of zlib alone (zlib_bio.cpp says how).

#include <openssl/bio.h>

namespace qvsp {

// Reason codes of the "zlib" error library.
enum ZlibFilterReason {
  kZlibInvalidData = 100,
  kZlibTruncated = 101,
  kZlibNeedsDictionary = 102,
  kZlibInflateFailed = 103,
};

// The error library number of the filter's errors (ERR_GET_LIB of what it raises).
int zlib_filter_error_library();

// Who inflates the deflate data: ISA-L, with zlib reading every block header and taking over
// wherever ISA-L cannot finish a block (the result is always zlib's), or zlib alone.
enum class InflateEngine { kIsal, kZlib };

// A new filter BIO, or null when it cannot be created.
BIO* new_zlib_inflate_bio(InflateEngine engine = InflateEngine::kIsal);

// The Adler-32 of `data` continued from `adler`, as zlib's adler32() computes it (the stage
// checks the stream's trailer with it).
uint32_t update_adler32(uint32_t adler, const unsigned char* data, size_t size);

}  // namespace qvsp
