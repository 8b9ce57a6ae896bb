// Random Lua values into the module's entries whose contract takes any value: the binding
// library's argument conversions (through a probe bound like the module's entries), the raw
// entries that read texts, numbers and flags, the statistics, the request list and the metrics,
// DecryptRuleset and the configuration push.
//
// No daemon runs here. The scan mode stays 0, so guarded commands return at once, and no entry
// that would connect is called (a trace record of qvam_connect ends the run). Every call is
// checked against its entry's contract: exactly the unsuitable arguments raise the standard
// argument error, the results are the documented ones, and where the entry traces what it hands
// on, the record shows the converted texts. Tracing of "AM" is on throughout.
//
// Input: one byte of switches (bit 0: UTF-8 locale, else "C"), then calls, each an entry byte, an
// argument count and the arguments (see push_value).

#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>
#include <wx/log.h>
#include <zlib.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SLB3/dom.h"
#include "SLB3/function.h"
#include "amInterface.h"
#include "config/vm_config.h"
#include "lua.hpp"
#include "qvacore/clock.h"
#include "qvacore/dom.h"
#include "qvacore/trace.h"
#include "qvam/link.h"
#include "stats.h"
#include "xml_oracle.h"

// Calls the module's entries with arguments decoded from the input and compares the outcome with
// models kept here. LLVMFuzzerTestOneInput makes a new agent and Lua state, then run_call pushes
// the arguments, calls the entry on copies of them and gives a Call view of the stack to the
// entry's check. The originals stay in slots 1..argc, so a check can read them after the call. The
// models ods, event_db_depth and metrics_model outlive a call and must change in step with the
// module, so a check updates them as well as comparing. set_up has to run before the first input.
extern "C" int luaopen_qvsp(lua_State* L);

namespace {

// The state of the input being run, whose stack a failure shows.
lua_State* current_state = nullptr;

// Shows the whole stack of the running state, arguments first and then results or error, and
// aborts so that the fuzzer keeps the input. It also works while current_state is null, before a
// state exists or after it is closed; then it prints the message alone.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "lua_args_fuzz: %s %s\n", what, detail.c_str());
  if (lua_State* L = current_state) {
    for (int i = 1; i <= lua_gettop(L); ++i) {
      size_t n = 0;
      // luaL_tolstring pushes a converted copy instead of changing the slot, and the pop at the
      // end of the round takes it off again. Without that pop lua_gettop would grow with the loop
      // and it would not end.
      const char* s = luaL_tolstring(L, i, &n);
      std::fprintf(stderr, "  [%d] %s: %.*s\n", i, luaL_typename(L, i), static_cast<int>(n), s);
      lua_pop(L, 1);
    }
  }
  std::abort();
}

// The caller builds the detail even when ok holds, so its expression must be valid in both cases;
// a null char pointer there would break the std::string constructor on a passing check.
void want(bool ok, const char* what, const std::string& detail = std::string()) {
  if (!ok) fail(what, detail);
}

// ---- Oracles of our own, independent of the code under test.

// The length of the well-formed UTF-8 sequence at p[0, n): no overlong form, no surrogate, nothing
// above U+10FFFF, nothing cut short; 0 when the bytes there are not one.
size_t sequence_length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  size_t extra;
  unsigned low = 0x80, high = 0xbf;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    extra = 2;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (n <= extra) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k <= extra; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return extra + 1;
}

bool strict_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, length; i < s.size(); i += length)
    if ((length = sequence_length(p + i, s.size() - i)) == 0) return false;
  return true;
}

// What a text argument documented as "UTF-8 in" becomes: the text when it is valid, else empty.
wxString utf8_in(const std::string& bytes) {
  // The strict check decides, so the result does not hang on how lenient the library's own decoder
  // is. The length is passed along so that a zero byte inside the text does not end it.
  return strict_utf8(bytes) ? wxString::FromUTF8(bytes.data(), bytes.size()) : wxString();
}

// The UTF-8 bytes of a text, up to its first zero character (as a %s prints them).
std::string printed(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();  // lives as long as `text`
  return utf8.data() ? std::string(utf8.data()) : std::string();
}

// Without a zero byte find gives npos, and substr then returns the whole string.
std::string until_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

// All the UTF-8 bytes of a text.
std::string utf8_of(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// The record that the trace layer makes of formatted bytes: up to the first NUL, each byte that is
// not part of a well-formed UTF-8 sequence written as "\xNN" (upper-case hex), without a
// trailing newline.
wxString record_of(const std::string& formatted) {
  const std::string bytes = until_nul(formatted);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string shown;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = sequence_length(p + i, bytes.size() - i);
    if (length == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", p[i]);
      shown += escape;
      ++i;
    } else {
      shown.append(bytes, i, length);
      i += length;
    }
  }
  wxString message = wxString::FromUTF8(shown.data(), shown.size());
  if (message.EndsWith(wxT("\n"))) message.RemoveLast();
  return message;
}

// Lets the compiler check the arguments against the format. It stands on a declaration of its own
// because GCC does not take the attribute after the declarator of a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up args, and a va_list cannot be walked twice, so the writing pass
  // needs its own copy, taken before the first vsnprintf.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra 1 lets vsnprintf put its terminator where the string's own zero already stands; a
  // size without it would lose the last character. A negative n, meaning a format error, leaves
  // the result empty.
  if (n > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

long long truncate64(lua_Number n) {
  if (std::isnan(n)) return 0;
  if (n >= 9223372036854775808.0) return LLONG_MAX;
  if (n <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(n);
}

// ---- Trace records of one call.

struct Record {
  std::string function;
  wxString message;
};
// Emptied by run_call just before the entry is called, so that want_record counts the records of
// one call and not those of the helpers that ran earlier.
std::vector<Record> records;

// Stores a record without a function name under "", since building a std::string from a null
// pointer is undefined.
void trace_sink(void*, const wxString&, const char*, int, const char* function,
                const wxString& message) {
  records.push_back({function ? function : "", message});
}

// The message of the only record written on behalf of `function`.
void want_record(const char* function, const wxString& expected) {
  // Records of other functions are passed over, so an entry may trace from more than one place.
  // For this function exactly one record must exist: none at all fails just as two equal ones do.
  int found = 0;
  for (const Record& r : records) {
    if (r.function != function) continue;
    ++found;
    if (r.message != expected) {
      fail("trace record differs:", std::string(function) +
                                        "\n  got:  " + std::string(r.message.utf8_str().data()) +
                                        "\n  want: " + std::string(expected.utf8_str().data()));
    }
  }
  want(found == 1, "trace record missing or repeated:", function);
}

// ---- Process-wide fixtures.

// The agent's clock, moved only by the hook "probe.advance".
int64_t fake_now = 1700000000000;
// fake_now is not set back between inputs and moves forward by at most 20000 per hook call. The
// request model works out its expiries from the same variable, so differences matter and the
// starting value does not.
int64_t fake_clock() { return fake_now; }

// Kept without a trailing slash; users add the "/" themselves. It must be set before write_file
// runs.
std::string ruleset_dir;
std::map<std::string, std::string> ruleset_files;  // name in ruleset_dir -> content
std::string ruleset_text;                          // content of the sealed and zlib files
// Used as raw characters, not decoded. encrypt hands over the start of the array and the cipher
// takes as many bytes as its key length asks for: 16 for AES-128, 32 for AES-256.
const char kKeyBytes[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kIvBytes[] = "fedcba9876543210fedcba9876543210";

// compressBound gives the worst-case size for the buffer. compress then overwrites size with the
// length it really wrote, and the string is cut to that.
std::string deflate_text(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(&out[0]), &size,
               reinterpret_cast<const Bytef*>(text.data()), text.size()) != Z_OK)
    fail("compress");
  out.resize(size);
  return out;
}

// The 64 spare bytes leave room for the padding of the last block, at most 16 bytes for AES-CBC.
// EncryptFinal must write right after the n bytes of EncryptUpdate, and the two counts together
// are the final length.
std::string encrypt(const EVP_CIPHER* cipher, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 64, '\0');
  int n = 0, last = 0;
  if (!EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(kKeyBytes),
                          reinterpret_cast<const unsigned char*>(kIvBytes)) ||
      !EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())) ||
      !EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &last))
    fail("encrypt");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// The entry in ruleset_files has two uses: check_decrypt_ruleset compares what was read with it,
// and remove_fixtures deletes the files by its names. A file written in another way would be
// unknown to both.
void write_file(const std::string& name, const std::string& content) {
  FILE* f = std::fopen((ruleset_dir + "/" + name).c_str(), "wb");
  if (f == nullptr) fail("cannot write", name);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ruleset_files[name] = content;
}

// The fixture directory goes when the run ends normally (a crash keeps it for a look).
void remove_fixtures() {
  // The files go first because rmdir removes an empty directory and nothing else.
  for (const auto& [name, content] : ruleset_files) std::remove((ruleset_dir + "/" + name).c_str());
  rmdir(ruleset_dir.c_str());
}

void set_up() {
  wxLog::EnableLogging(false);
  qvam::fill_request_names();
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  // On for the whole run: the agent core library keeps every replaced setting, so switching per
  // input would grow without end.
  QvaCore::SetTraceComponents(L"AM");
  QvaCore::SetTraceSink(trace_sink, nullptr);
  QvaCore::SetTimeSource(fake_clock);
  // A writable array, not a string literal pointer, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/qvsp-lua-args-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) fail("mkdtemp");
  ruleset_dir = dir;
  // std::abort does not run atexit handlers, which is why a failing run keeps the files. The
  // globals the handler reads were constructed before this registration, so they are still alive
  // when it runs.
  std::atexit(remove_fixtures);
  for (int i = 0; i < 300; ++i) ruleset_text += "rule" + std::to_string(i) + " { action block; }\n";
  write_file("plain", ruleset_text);
  write_file("empty", std::string());
  write_file("zlib", deflate_text(ruleset_text));
  // The beginning of a valid zlib stream. inflate runs out of input before the end marker, so a
  // reader must report an error and not hand out the part it could decode.
  write_file("cut", deflate_text(ruleset_text).substr(0, 100));
  write_file("sealed", encrypt(EVP_aes_128_cbc(), deflate_text(ruleset_text)));
  write_file("gcm", encrypt(EVP_aes_256_gcm(), deflate_text(ruleset_text)));
  write_file("ctr", encrypt(EVP_aes_128_ctr(), ruleset_text));
}

// ---- Input.

struct Input {
  // p and n move together: the readers below take bytes from the front and lower n by the same
  // count.
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    // Used-up input reads as zeros instead of failing, so decoding needs no error path. In
    // push_value a zero byte means nil, so a call cut short gets nils for its remaining arguments.
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u64() {
    // Least significant byte first: the bytes 05 01 followed by zeros give 0x105 = 261, whatever
    // the byte order of the machine.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  std::string bytes(size_t want) {
    // A length larger than what is left is cut to the rest of the input, so a random length byte
    // cannot lead past the end.
    if (want > n) want = n;
    std::string s(reinterpret_cast<const char*>(p), want);
    p += want;
    n -= want;
    return s;
  }
  // A length byte (0xf0 and above: two more bytes of length), then that many bytes.
  std::string text() {
    size_t len = byte();
    if (len >= 0xf0) len = byte() | (static_cast<size_t>(byte()) << 8);
    return bytes(len);
  }
};

// Values around the edges that the conversions here distinguish: fractions with no integer form,
// the first doubles past the int range on both sides, and 2^63. 4294967296.0 + 3 becomes 3 when
// narrowed to 32 bits. 9223372036854775807.0 has no exact double and is rounded to 2^63.
const double kSpecialNumbers[] = {NAN,
                                  INFINITY,
                                  -INFINITY,
                                  -0.0,
                                  0.5,
                                  -1.5,
                                  2.9,
                                  -2.9,
                                  23.0,
                                  24.0,
                                  -1.0,
                                  9223372036854775808.0,
                                  -9223372036854775808.0,
                                  9223372036854775807.0,
                                  4294967296.0 + 3,
                                  2147483648.0,
                                  -2147483649.0,
                                  1e300,
                                  4.9e-324};

// Each format goes through snprintf with a single long long, so a new one must hold exactly one
// such conversion and fit 64 characters with its terminator. Lua reads some results as integers,
// some as floats without an integer form ("7.5") and refuses others ("7z").
const char* const kNumericFormats[] = {"%lld",  " %lld ",  "0x%llx",   "%lld.5", "%llde2",
                                       "%lldz", "-0x%llx", "  %lld\t", "%lld.",  "1e%lld"};

// Texts at the edges of UTF-8 and of the locale conversions.
using namespace std::string_literals;
// The s suffix keeps the full length, so "a\0b" has three bytes; as a plain char pointer it would
// end after the "a". The list mixes valid texts with overlong, surrogate, out-of-range and
// truncated sequences, and has a text full of format conversions.
const std::string kEdgeTexts[] = {
    ""s,
    "caf\xc3\xa9"s,
    "\xe2\x82\xac"s,
    "\xf0\x9f\x98\x80"s,
    "caf\xe9"s,
    "\xc0\xaf"s,
    "\xe0\x80\xaf"s,
    "\xed\xa0\x80"s,
    "\xed\xbf\xbf"s,
    "\xf4\x90\x80\x80"s,
    "\xf8\x88\x80\x80\x80"s,
    "\xc3"s,
    "\xe2\x82"s,
    "a\0b"s,
    "%s%n%d"s,
    "${HOME}"s,
    "${A}/${B}"s,
    "\xef\xbb\xbf<"s,
    "\xff\xfe"s,
    "\xf0\x90\x80"s,
};

// Names of different kinds of mode, since these differ in key length, IV length and tag handling.
// "none", "null" and "" are the names that selects_nothing takes as no cipher.
const char* const kCipherNames[] = {
    "aes-128-cbc",
    "aes-256-cbc",
    "aes-128-gcm",
    "aes-256-gcm",
    "aes-128-ctr",
    "aes-128-ecb",
    "aes-128-ofb",
    "aes-128-cfb8",
    "aes-128-cfb1",
    "aes-128-ccm",
    "aes-128-ocb",
    "aes-128-xts",
    "aes-256-xts",
    "id-aes128-wrap",
    "id-aes128-wrap-pad",
    "chacha20",
    "chacha20-poly1305",
    "des-ede3-cbc",
    "des-cbc",
    "bf-cbc",
    "rc4",
    "camellia-128-cbc",
    "aria-128-gcm",
    "sm4-cbc",
    "aes-128-cbc-hmac-sha1",
    "aes-256-cbc-hmac-sha256",
    "aes-128-siv",
    "none",
    "null",
    "",
    "AES-128-CBC",
    "aes-128-gcm-siv",
};

// For check_decrypt_ruleset "z" and "zlib" mean zlib, and "none", "null" and "" mean no
// compression. "gzip", "Z" and "zlib " must be refused: names match exactly, without folding case
// or trimming blanks.
const char* const kCompNames[] = {"z", "zlib", "none", "null", "", "gzip", "Z", "zlib "};

// The agent object of this input; the scripts see it as a value of type "SLB.Dom".
QvaCore::CDom* dom = nullptr;

void push_value(lua_State* L, Input& in, int depth);

// A table of up to 7 pairs; keys and values are random values without tables.
void push_table(lua_State* L, Input& in, int depth) {
  lua_newtable(L);
  const int pairs = in.byte() % 8;
  for (int i = 0; i < pairs; ++i) {
    push_value(L, in, depth + 1);
    push_value(L, in, depth + 1);
    // lua_rawset raises an error for a nil or NaN key. The arguments are built outside a protected
    // call, so such an error would end the process; the pair is dropped instead. A nil value is
    // allowed and leaves the key absent.
    if (lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && std::isnan(lua_tonumber(L, -2)))) {
      lua_pop(L, 2);  // not a valid key
      continue;
    }
    lua_rawset(L, -3);
  }
}

// Options of DecryptRuleset: each field absent, a likely value or a random value.
void push_ruleset_options(lua_State* L, Input& in, int depth) {
  lua_newtable(L);
  const uint8_t which = in.byte();
  const struct {
    const char* name;
    int likely;
  } fields[] = {{"encalg", 0}, {"key", 1}, {"iv", 2}, {"comp", 3}};
  for (int f = 0; f < 4; ++f) {
    // Two bits of one byte for each field, lowest first; 1 and 2 both mean a likely value. With
    // which = 0x39 (00 11 10 01) the fields get 1, 2, 3 and 0: a cipher name, a key prefix, a
    // random value for iv, and no comp.
    const int choice = (which >> (2 * f)) & 3;
    if (choice == 0) continue;
    if (choice == 3) {
      push_value(L, in, depth + 1);
    } else if (fields[f].likely == 0) {
      lua_pushstring(L, kCipherNames[in.byte() % (sizeof kCipherNames / sizeof *kCipherNames)]);
    } else if (fields[f].likely == 1) {
      // sizeof counts the terminator, so the length runs from 0 to 64 and reaches the full key.
      // Most lengths do not suit the chosen cipher, which exercises the length errors too.
      lua_pushlstring(L, kKeyBytes, in.byte() % (sizeof kKeyBytes));
    } else if (fields[f].likely == 2) {
      lua_pushlstring(L, kIvBytes, in.byte() % (sizeof kIvBytes));
    } else {
      lua_pushstring(L, kCompNames[in.byte() % (sizeof kCompNames / sizeof *kCompNames)]);
    }
    lua_setfield(L, -2, fields[f].name);
  }
}

void push_value(lua_State* L, Input& in, int depth) {
  // depth is 0 for a call argument and more inside a table. Cases 8 and 10 make a table at depth 0
  // and a plain value below it, which ends the recursion after one level. The default case is
  // reached by remainder 11.
  switch (in.byte() % 12) {
    case 0:
      lua_pushnil(L);
      break;
    case 1:
      lua_pushboolean(L, 0);
      break;
    case 2:
      lua_pushboolean(L, 1);
      break;
    case 3:
      lua_pushinteger(L, static_cast<lua_Integer>(in.u64()));
      break;
    case 4: {
      // The eight bytes are taken as the bit pattern of a double, so infinities, denormals and
      // NaNs of different payloads can occur.
      const uint64_t bits = in.u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      lua_pushnumber(L, d);
      break;
    }
    case 5:
      lua_pushnumber(L, kSpecialNumbers[in.byte() % (sizeof kSpecialNumbers / sizeof(double))]);
      break;
    case 6: {
      const std::string s = in.text();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case 7: {
      const char* fmt = kNumericFormats[in.byte() % (sizeof kNumericFormats / sizeof(char*))];
      // The shift by 0 to 63 spreads the magnitudes; a bare 64-bit value would nearly always have
      // close to 19 digits. The shift keeps the sign, so at 63 what remains is 0 or -1.
      const long long v = static_cast<long long>(in.u64()) >> (in.byte() % 64);
      char text[64];
      std::snprintf(text, sizeof text, fmt, v);
      lua_pushstring(L, text);
      break;
    }
    case 8:
      if (depth > 0)
        lua_pushinteger(L, in.byte() % 30 - 3);
      else
        push_table(L, in, depth);
      break;
    case 9:
      SLB3::Push(L, dom);
      break;
    case 10:
      if (depth > 0)
        lua_pushstring(L, kCipherNames[in.byte() % (sizeof kCipherNames / sizeof *kCipherNames)]);
      else
        push_ruleset_options(L, in, depth);
      break;
    default: {
      // The input's own bytes follow the edge text, so a truncated sequence at its end may be
      // completed, broken or left open by them.
      std::string text = kEdgeTexts[in.byte() % (sizeof kEdgeTexts / sizeof kEdgeTexts[0])];
      text += in.text();
      lua_pushlstring(L, text.data(), text.size());
      break;
    }
  }
}

// ---- One call.

struct Call {
  lua_State* L;
  int argc;     // arguments in slots 1..argc
  int status;   // of lua_pcall
  // For a failed call this is 1, because the error object stands where the results would. The
  // count therefore says nothing until status has been looked at.
  int results;  // in slots argc+1..top

  bool present(int i) const { return i <= argc && !lua_isnone(L, i) && !lua_isnil(L, i); }
  // Slots above argc hold results, not arguments, so the bound is needed: without it a missing
  // argument would seem to have the type of a result.
  int type(int i) const { return i <= argc ? lua_type(L, i) : LUA_TNONE; }
  bool is_text(int i) const { return type(i) == LUA_TSTRING || type(i) == LUA_TNUMBER; }
  // The bytes lua_tolstring gives, read from a copy so that the argument stays as it was.
  std::string text(int i) const {
    if (!is_text(i)) return std::string();
    lua_pushvalue(L, i);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out(s, n);
    lua_pop(L, 1);
    return out;
  }
  // True for what luaL_checkinteger accepts: integers, floats with an exact integer value and
  // strings that convert to one. 23.0 and "23" pass, 0.5 and "7z" do not.
  bool is_integer(int i) const {
    if (i > argc) return false;
    int ok = 0;
    lua_tointegerx(L, i, &ok);
    return ok != 0;
  }
  lua_Integer integer(int i) const { return i <= argc ? lua_tointegerx(L, i, nullptr) : 0; }
  lua_Number number(int i) const { return i <= argc ? lua_tonumberx(L, i, nullptr) : 0; }
  bool truthy(int i) const { return i <= argc && lua_toboolean(L, i) != 0; }

  // The error object of a failed call (only then: lua_tostring would turn a number result into
  // a string).
  std::string error() const {
    if (status == LUA_OK) return std::string();
    const char* s = lua_tostring(L, -1);
    return s ? s : "?";
  }

  // k counts from 1: with two arguments the first result is in slot 3.
  int result(int k) const { return argc + k; }
  lua_Integer int_result(int k) const {
    // Asks for Lua's integer subtype, so an entry that returns the float 7.0 where 7 is expected
    // fails here.
    want(lua_isinteger(L, result(k)), "result is not an integer");
    return lua_tointeger(L, result(k));
  }
  std::string string_result(int k) const {
    want(lua_type(L, result(k)) == LUA_TSTRING, "result is not a string");
    size_t n = 0;
    const char* s = lua_tolstring(L, result(k), &n);
    return std::string(s, n);
  }
  bool bool_result(int k) const {
    want(lua_isboolean(L, result(k)), "result is not a boolean");
    return lua_toboolean(L, result(k)) != 0;
  }
  void want_results(int n) const {
    // Tested ahead of the count, because the single error object of a failed call would otherwise
    // pass for one result.
    if (status != LUA_OK) fail("unexpected error:", error());
    want(results == n, "wrong number of results", std::to_string(results));
  }
};

// ---- The models of the process-wide bookkeeping.

struct OdsEntry {
  bool is_scan;
  int64_t expiry;
};
struct OdsModel {
  std::map<std::string, OdsEntry> keys;  // by the key's bytes
};
// Mirrors the module's request list. The checks of insert_ods_req, del_ods_req and
// remove_ods_timeout_req change it as they expect the module to change its own, and the end of an
// input empties both.
OdsModel ods;

// The number of event_db_lock calls not yet matched by an unlock. The end of an input calls
// event_db_unlock that many times, so that no lock is carried into the next input.
int event_db_depth = 0;

// ---- The probe: a function bound like the module's entries, with every parameter type.

struct Seen {
  // Set to false by run_call ahead of the call, so that values left by an earlier call cannot pass
  // for this one's.
  bool called;
  // Tells a null pointer from an empty text, which chars alone would store alike.
  bool has_chars;
  std::string chars;
  std::string bytes;
  wxString wide_ref, wide_value;
  int integer;
  bool flag;
} seen;

// Copies its arguments into seen, since references and pointers into the caller's conversions may
// not outlast the call. The 7 lets check_probe see that the result came back through the binding
// as well.
int probe(const char* chars, const std::string& bytes, const wxString& wide_ref,
          wxString wide_value, int integer, bool flag) {
  seen.called = true;
  seen.has_chars = chars != nullptr;
  seen.chars = chars ? chars : "";
  seen.bytes = bytes;
  seen.wide_ref = wide_ref;
  seen.wide_value = wide_value;
  seen.integer = integer;
  seen.flag = flag;
  return 7;
}

// The binding library's integer conversion, from its contract.
lua_Integer expected_integer(const Call& c, int i) {
  if (c.type(i) == LUA_TNUMBER || c.type(i) == LUA_TSTRING) {
    // The integer road comes first because it is exact for 64 bits; a large integer sent through a
    // double would lose its low digits. What is left are numbers without an integer form: 2.9
    // gives 2, "7.5" gives 7, NaN and text that is no number give 0.
    if (c.is_integer(i)) return c.integer(i);
    int ok = 0;
    const lua_Number n = lua_tonumberx(c.L, i, &ok);
    if (!ok || std::isnan(n)) return 0;
    if (n >= 9223372036854775808.0) return LUA_MAXINTEGER;
    if (n <= -9223372036854775808.0) return LUA_MININTEGER;
    return static_cast<lua_Integer>(n);
  }
  return 0;
}

void check_probe(const Call& c) {
  c.want_results(1);
  want(c.int_result(1) == 7 && seen.called, "probe not called");
  want(seen.has_chars == c.is_text(1), "const char*: null or not");
  // The same bytes are seen differently by the two parameter types: "a\0b" arrives as "a" through
  // const char* and as three bytes through std::string. Numbers count as text for both.
  want(seen.chars == until_nul(c.text(1)), "const char*: text");
  want(seen.bytes == c.text(2), "std::string: bytes");
  // Unlike the two byte-string parameters, the wide ones take strings alone: a number arrives as
  // an empty text.
  const wxString ref = c.type(3) == LUA_TSTRING ? utf8_in(c.text(3)) : wxString();
  want(seen.wide_ref == ref, "const wxString&: not the strict UTF-8 decoding",
       c.text(3) + " -> " + std::to_string(seen.wide_ref.length()) + " characters");
  const wxString value = c.type(4) == LUA_TSTRING ? utf8_in(c.text(4)) : wxString();
  want(seen.wide_value == value, "wxString: not the strict UTF-8 decoding",
       c.text(4) + " -> " + std::to_string(seen.wide_value.length()) + " characters");
  // The value is clamped to 64 bits first and narrowed to int afterwards, so 4294967299 arrives as
  // 3 and not as INT_MAX.
  want(seen.integer == static_cast<int>(expected_integer(c, 5)), "int: conversion");
  want(seen.flag == c.truthy(6), "bool: conversion");
}

// ---- Checks of the module's entries.

// The options table's field as DecryptRuleset reads it: text of a string or a number, or none.
bool option_text(const Call& c, const char* name, std::string* out) {
  // lua_getfield would raise an error on a value that cannot be indexed. out is written when the
  // result is true and otherwise keeps what the caller had in it.
  if (c.type(2) != LUA_TTABLE) return false;
  lua_getfield(c.L, 2, name);
  bool has = false;
  if (lua_type(c.L, -1) == LUA_TSTRING || lua_type(c.L, -1) == LUA_TNUMBER) {
    size_t n = 0;
    const char* s = lua_tolstring(c.L, -1, &n);
    out->assign(s, n);
    has = true;
  }
  lua_pop(c.L, 1);
  return has;
}

bool selects_nothing(bool has, const std::string& s) {
  return !has || s.empty() || s == "none" || s == "null";
}

bool inflate_all(const std::string& data, std::string* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char chunk[16384];
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Z_STREAM_END is the one code that stands for a whole stream with a matching checksum. Cut or
  // empty input ends the loop with Z_BUF_ERROR and a missing zlib header with Z_DATA_ERROR; out
  // may then hold a partial text, so it counts only when this returns true.
  return rc == Z_STREAM_END;
}

void check_decrypt_ruleset(const Call& c) {
  // OpenSSL keeps its error queue for the thread, so an entry left here would be taken for the
  // error of some later, unrelated call.
  want(ERR_peek_error() == 0, "DecryptRuleset left an error in the queue");
  if (!c.is_text(1)) {
    want(c.status != LUA_OK, "path not checked");
    return;
  }
  if (c.status != LUA_OK) {
    want(lua_type(c.L, -1) == LUA_TSTRING, "error is not a string");
    const std::string message = lua_tostring(c.L, -1);
    static const char* const kKnown[] = {"Expected table of options",
                                         "Failed to open ",
                                         "Unknown encryption cipher '",
                                         "Key length (",
                                         "IV length (",
                                         "Failed to create cipher",
                                         "Unsupported compression: ",
                                         "Failed to create zlib",
                                         "Failed to read ruleset: ",
                                         "not enough memory"};
    bool known = false;
    // rfind with position 0 can match nowhere but at the start, which makes it a prefix test. The
    // messages go on with details such as a path, so they are not compared whole.
    for (const char* prefix : kKnown) known = known || message.rfind(prefix, 0) == 0;
    want(known, "unknown DecryptRuleset error:", message);
    // The options must be checked before the file is opened: without a table this message is
    // expected even when the path does not exist.
    if (c.type(2) != LUA_TTABLE) want(message == "Expected table of options", "options check");
  } else {
    c.want_results(1);
    want(c.type(2) == LUA_TTABLE, "options not checked");
  }
  // Known files read without a cipher: the oracle is the file itself or zlib's reading of it.
  const std::string path = c.text(1);
  const std::string prefix = ruleset_dir + "/";
  if (path.rfind(prefix, 0) != 0) return;
  const auto file = ruleset_files.find(path.substr(prefix.size()));
  if (file == ruleset_files.end() || c.type(2) != LUA_TTABLE) return;
  std::string alg, comp;
  const bool has_alg = option_text(c, "encalg", &alg);
  const bool has_comp = option_text(c, "comp", &comp);
  // With a cipher chosen the content is not modelled; for such calls the checks above, a known
  // error or a single result, are the whole test.
  if (!selects_nothing(has_alg, alg)) return;
  if (selects_nothing(has_comp, comp)) {
    want(c.status == LUA_OK && c.string_result(1) == file->second, "plain read differs");
  } else if (comp == "z" || comp == "zlib") {
    std::string expected;
    const bool complete = inflate_all(file->second, &expected);
    // Success and failure have to agree in both directions: "zlib" must be read, while "cut",
    // "empty" and "plain" must raise an error.
    want((c.status == LUA_OK) == complete, "zlib read: success differs from zlib's");
    if (complete) want(c.string_result(1) == expected, "zlib read differs");
  } else {
    want(c.status != LUA_OK, "unknown compression accepted");
  }
}

// Argument readers of the raw entries: 'i' luaL_checkinteger, 't' luaL_checklstring, 'd' the agent
// object, anything else reads without raising.
bool suitable(const Call& c, char kind, int i) {
  switch (kind) {
    case 'i':
      return c.is_integer(i);
    case 't':
      return c.is_text(i);
    case 'd':
      // The object must be this input's own agent. The null test keeps a failed conversion from
      // matching a dom that is itself null.
      return i <= c.argc && SLB3::internal::GetOrConvertPtr<QvaCore::CDom>(c.L, i) == dom &&
             dom != nullptr;
    default:
      return true;
  }
}

// The first argument that its reader refuses, 0 when all pass.
int first_refused(const Call& c, const char* spec) {
  // Character i - 1 of spec describes argument i, and the entry reads from left to right, so the
  // first refusal names the error. With "xtt" and two unsuitable texts the expected error is #2.
  // An argument that was not passed is refused by 'i', 't' and 'd' too.
  for (int i = 1; spec[i - 1] != '\0'; ++i)
    if (!suitable(c, spec[i - 1], i)) return i;
  return 0;
}

using Check = void (*)(const Call& c);

// With a null spec the check also runs after a failed call and has to look at status itself,
// through want_results for instance. With a spec it runs after successful calls alone.
struct Entry {
  const char* name;  // in the module's table ("sap.status": in its sub-table)
  const char* spec;  // argument readers; nullptr: the entry never raises
  Check check;       // runs when the arguments passed
};

void results_none(const Call& c) { c.want_results(0); }
void result_minus_one(const Call& c) {
  c.want_results(1);
  want(c.int_result(1) == -1, "result is not -1");
}
void result_zero(const Call& c) {
  c.want_results(1);
  want(c.int_result(1) == 0, "result is not 0");
}
void result_empty_string(const Call& c) {
  c.want_results(1);
  want(c.string_result(1).empty(), "result is not empty");
}

void check_set_ruleset(const Call& c) {
  result_minus_one(c);
  // The text is decoded strictly and then printed with %s, so the record shows an invalid text as
  // empty and "a\0b" as "a".
  const std::string id = printed(utf8_in(c.text(2)));
  const std::string file = printed(utf8_in(c.text(3)));
  want_record("SetRuleSet", record_of(format("SetRuleSet append=%d, rulesetId=%s, rulesetFile=%s",
                                             c.truthy(1) ? 1 : 0, id.c_str(), file.c_str())));
}

void check_im_set_ruleset(const Call& c) {
  result_minus_one(c);
  const std::string id = printed(utf8_in(c.text(2)));
  const std::string file = printed(utf8_in(c.text(3)));
  want_record("ImSetRuleset", record_of(format("IMSetRuleSet rulesetId=%s, rulesetFile=%s",
                                               id.c_str(), file.c_str())));
}

void check_im_migrate_baseline(const Call& c) {
  result_minus_one(c);
  const std::string path = printed(utf8_in(c.text(1)));
  const wxString expected = record_of(format("migrating baseline, dbPath=%s", path.c_str()));
  want_record("ImMigrateBaseline", expected);
  // The key never shows, unless the texts that do show contain it anyway.
  const wxString key = utf8_in(c.text(2));
  // An empty key is contained in any text, and one of fewer than four characters could turn up by
  // chance; neither would prove a disclosure.
  if (key.length() < 4 || expected.Contains(key) ||
      wxString("KELT RPC is not ready, skip to send qvam_im_migrate_baseline.").Contains(key))
    return;
  for (const Record& r : records) want(!r.message.Contains(key), "the key is in a trace record");
}

void check_handle_sensor_cmd(const Call& c) {
  c.want_results(2);
  want(c.int_result(1) == -1 && c.string_result(2).empty(), "handle_sensor_cmd results");
  // Keeps the low 32 bits of the command number: 4294967299 becomes 3 and 4294967295 becomes -1.
  const int cmd = static_cast<int>(static_cast<unsigned int>(c.integer(1)));
  const std::string request = c.text(2);
  want_record("HandleSensorCommand",
              record_of(c.truthy(3) ? format("qvam_handle_sensor_command. cmdId: %d, request: %s, "
                                             "resp_len:%d, response: %s",
                                             cmd, request.c_str(), 0, "")
                                    : format("qvam_handle_sensor_command. cmdId: %d", cmd)));
}

void check_set_ac_config(const Call& c) {
  c.want_results(0);
  want_record("SetAcConfig", record_of(format("Calling qvam_set_ac_config with "
                                              "autoAuthorizeStartTime = %lld and "
                                              "autoAuthorizeEndTime = %lld",
                                              truncate64(c.number(4)), truncate64(c.number(5)))));
}

void check_set_sapscan_ability(const Call& c) {
  c.want_results(1);
  // No conversion by truthiness here: nil, 0 and "true" are all turned away with -1 and a trace
  // record, not with an argument error.
  if (c.type(1) != LUA_TBOOLEAN) {
    want(c.int_result(1) == -1, "non-boolean accepted");
    want_record("SetSapScanAbility", wxString("unexpected parameter, skip function!"));
  } else {
    want(c.int_result(1) == 0, "guarded command sent");
    want_record("SetSapScanAbility", record_of(format("set sapscan ability to enable/disable: %d",
                                                      c.truthy(1) ? 1 : 0)));
  }
}

void check_sensor_query(const Call& c, const char* function, const char* name) {
  result_empty_string(c);
  want_record(function, record_of(format("%s: %s, limit: %lld, lastId: %lld, timeNow: %lld", name,
                                         "", static_cast<long long>(c.integer(1)),
                                         static_cast<long long>(c.integer(2)),
                                         static_cast<long long>(c.integer(3)))));
}

void check_update_feature(const Call& c) {
  c.want_results(2);
  want(c.int_result(1) == 0 && !c.bool_result(2), "update_feature results");
}

void check_mqtt(const Call& c) {
  c.want_results(1);
  want(!c.bool_result(1), "interested_mqtt_topic result");
}

void check_set_global_config(const Call& c) {
  c.want_results(3);
  want(c.int_result(1) == 0 && !c.bool_result(2) && !c.bool_result(3), "set_global_config");
  // Scan mode 0 is what makes the guarded commands return at once. If this push changed it, later
  // calls of the same input would go on to connect.
  want(qvam_get_scanmode() == QVAM_SCANMODE_DISABLE, "scan mode changed");
}

// set_config parses its text (up to the first zero byte) on the byte road, expands the agent's
// ${NAME}s in the two scan lists, prints the tree and hands the printing to qvam_set_vm_config,
// whose record "set vm config UUID : TEXT" shows it. Whatever the text, what is handed on is a
// well-formed document that parses again into an equal tree printing the same bytes; text that is
// not strict UTF-8 hands on the default tree, and strict text without "${" the tree of the text.
void check_set_config(const Call& c) {
  c.want_results(2);
  want(c.int_result(1) == 0 && !c.bool_result(2), "set_config results");
  const std::string uuid = until_nul(c.text(2)), text = until_nul(c.text(3));
  const Record* record = nullptr;
  int found = 0;
  for (const Record& r : records) {
    if (r.function != "qvam_set_vm_config" || !r.message.StartsWith(wxT("set vm config ")))
      continue;
    record = &r;
    ++found;
  }
  if (found != 1) {
    std::string functions;
    for (const Record& r : records) functions += " " + r.function;
    fail("set_config: record \"set vm config\" missing or repeated; records of:", functions);
  }
  // The uuid's bytes are escaped on their own: a sequence cannot run on into the ASCII around it.
  const std::string prefix = utf8_of(record_of("set vm config " + uuid + " : "));
  const std::string message = utf8_of(record->message);
  want(message.compare(0, prefix.size(), prefix) == 0, "set_config: record head", message);
  const std::string handed = message.substr(prefix.size());
  // The record drops a trailing newline of the printing.
  auto printing = [](QvaPluginAm::CAmVmConfig& tree) {
    std::string printed = tree.toUTF8(false);
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  };

  std::string why;
  want(fuzz_oracle::well_formed(handed, &why),
       "set_config: handed-on text not well-formed:", why + "\n" + handed);
  QvaPluginAm::CAmVmConfig again;
  want(again.FromXML(handed.data(), handed.size(), nullptr),
       "set_config: handed-on text does not parse", handed);
  want(printing(again) == handed, "set_config: handed-on text prints otherwise", handed);
  if (!strict_utf8(text)) {
    QvaPluginAm::CAmVmConfig defaults;
    want(fuzz_oracle::equal_trees(&again, &defaults, &why),
         "set_config: text that is not UTF-8 changed the tree:", why);
  } else if (text.find("${") == std::string::npos) {
    QvaPluginAm::CAmVmConfig parsed;
    parsed.FromXML(text.data(), text.size(), nullptr);
    want(fuzz_oracle::equal_trees(&again, &parsed, &why),
         "set_config: the handed-on tree differs from the text's:", why + "\n" + handed);
  }
}

void check_dc_status(const Call& c) {
  c.want_results(2);
  want(c.int_result(1) == 0 && lua_istable(c.L, c.result(2)), "get_dc_status results");
}

void check_sap_status(const Call& c) {
  c.want_results(2);
  want(lua_isnil(c.L, c.result(1)) && c.string_result(2) == "Anti-Malware service not ready",
       "sap.status results");
}

void check_event_db_lock(const Call& c) {
  c.want_results(0);
  ++event_db_depth;
}
void check_event_db_unlock(const Call& c) {
  c.want_results(0);
  if (event_db_depth > 0) --event_db_depth;
}

// -- Statistics.

std::vector<double> stats_now(lua_State* L) {
  std::vector<double> values;
  lua_getglobal(L, "qvam");
  lua_getfield(L, -1, "GetStatsAll");
  if (lua_pcall(L, 0, 1, 0) != LUA_OK || !lua_istable(L, -1)) fail("GetStatsAll");
  // The slots are numbered from 0, not from 1 as a Lua list would be.
  for (int i = 0; i < qvsp::kStatSlots; ++i) {
    lua_rawgeti(L, -1, i);
    want(lua_type(L, -1) == LUA_TNUMBER, "GetStatsAll: slot is not a number");
    values.push_back(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
  lua_rawgeti(L, -1, qvsp::kStatSlots);
  want(lua_isnil(L, -1), "GetStatsAll: a 25th slot");
  // Takes off the nil, the table and "qvam", which leaves the stack as it was found.
  // check_inc_stats_var relies on that: it reads the error object at the top after calling this.
  lua_pop(L, 3);
  return values;
}

std::vector<double> stats_before;

// Where IncStatsVar adds, from its contract: the slot, or the argument error it raises.
int expected_slot(const Call& c, const char** error) {
  lua_State* L = c.L;
  int index;
  // A number or numeric string is the slot itself; anything else is a key into the table that
  // InitStats put in the registry. So "3" means slot 3 even if that table has a key "3".
  if (c.type(1) == LUA_TNUMBER || (c.type(1) == LUA_TSTRING && lua_isnumber(L, 1))) {
    if (!c.is_integer(1)) {
      *error = "number has no integer representation";
      return -1;
    }
    // Narrowed before the range check below, so 4294967299 lands in slot 3 instead of being out of
    // range.
    index = static_cast<int>(c.integer(1));
  } else {
    if (lua_getfield(L, LUA_REGISTRYINDEX, "qvp.ac.stats.index") != LUA_TTABLE) {
      lua_pop(L, 1);
      *error = "Stats not set";
      return -1;
    }
    if (c.argc >= 1)
      lua_pushvalue(L, 1);
    else
      lua_pushnil(L);
    lua_rawget(L, -2);
    int is_number = 0;
    const lua_Number found = lua_tonumberx(L, -1, &is_number);
    lua_pop(L, 2);
    if (!is_number) {
      *error = "Unknown stat";
      return -1;
    }
    // The range is tested on the double, since converting a NaN or a huge value to int is
    // undefined. The lower limit is above -1, not 0, because truncation goes toward zero: -0.5
    // becomes slot 0.
    index = found > -1.0 && found < qvsp::kStatSlots ? static_cast<int>(found) : -1;
  }
  if (index < 0 || index >= qvsp::kStatSlots) {
    *error = "Index out of range";
    return -1;
  }
  return index;
}

int expected_amount(const Call& c) {
  const lua_Number n = c.number(2);
  // A missing, non-numeric or zero amount counts as 1. The test comes before truncation, so 0.5
  // does not qualify and adds 0.
  if (n == 0) return 1;
  if (std::isnan(n)) return 0;
  if (n >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
  if (n <= static_cast<lua_Number>(INT_MIN)) return INT_MIN;
  return static_cast<int>(n);
}

void check_inc_stats_var(const Call& c) {
  const char* error = nullptr;
  // Worked out before stats_now so that the key is looked up in the table as the call left it.
  const int slot = expected_slot(c, &error);
  const std::vector<double> after = stats_now(c.L);
  if (slot < 0) {
    want(c.status != LUA_OK, "IncStatsVar accepted", error);
    const std::string message = lua_tostring(c.L, -1) ? lua_tostring(c.L, -1) : "";
    want(message.find("bad argument #1") != std::string::npos &&
             message.find(error) != std::string::npos,
         "IncStatsVar error:", message + " / " + error);
    want(after == stats_before, "IncStatsVar changed a slot on error");
    return;
  }
  c.want_results(0);
  // The whole array is compared, not just the chosen slot, so an addition that also touched a
  // neighbour shows up.
  std::vector<double> expected = stats_before;
  expected[slot] += static_cast<double>(expected_amount(c));
  for (int i = 0; i < qvsp::kStatSlots; ++i) {
    // NaN never equals itself; compare bit patterns.
    want(std::memcmp(&expected[i], &after[i], sizeof(double)) == 0, "IncStatsVar slot value",
         std::to_string(i));
  }
}

void check_init_stats(const Call& c) {
  if (c.type(1) != LUA_TTABLE) {
    want(c.status != LUA_OK, "InitStats accepted a non-table");
    return;
  }
  c.want_results(0);
  lua_getfield(c.L, LUA_REGISTRYINDEX, "qvp.ac.stats.index");
  // Identity, not equal content: names a script adds to its table later must be found by
  // IncStatsVar. Slot 1 still refers to the table that was passed.
  want(lua_rawequal(c.L, -1, 1), "InitStats did not keep the table itself");
  lua_pop(c.L, 1);
}

void check_stat_names(const Call& c) {
  c.want_results(1);
  want(lua_istable(c.L, c.result(1)), "StatNames result");
  lua_getfield(c.L, LUA_REGISTRYINDEX, "qvp.ac.stats.index");
  // Compared when the registry holds a table; if none was set, any table is accepted as the
  // result.
  if (lua_istable(c.L, -1)) want(lua_rawequal(c.L, -1, c.result(1)), "StatNames: another table");
  lua_pop(c.L, 1);
}

void check_get_stats_all(const Call& c) { c.want_results(1); }

// -- Request list.

// The entries of get_ods_reqs, checked against the model.
void check_ods_listing(const std::string& text, bool utf8_locale) {
  cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
  want(root != nullptr, "get_ods_reqs: not JSON", text);
  const cJSON* count = cJSON_GetObjectItemCaseSensitive(root, "curRequestCount");
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
  want(cJSON_IsNumber(count) && cJSON_IsObject(data), "get_ods_reqs: members", text);
  want(count->valuedouble == static_cast<double>(ods.keys.size()), "get_ods_reqs: count", text);
  want(cJSON_GetArraySize(data) == static_cast<int>(ods.keys.size()), "get_ods_reqs: entries");
  const cJSON* entry = nullptr;
  // The macro walks linked children, so it serves for the members of an object as well as for an
  // array.
  cJSON_ArrayForEach(entry, data) {
    const cJSON* scanning = cJSON_GetObjectItemCaseSensitive(entry, "isScaning");
    want(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(entry, "lastCompleteTime")) &&
             cJSON_IsNumber(scanning) && (scanning->valuedouble == 0 || scanning->valuedouble == 1),
         "get_ods_reqs: entry members", text);
  }
  // In a UTF-8 locale a key of valid text without a zero byte is its own name (checked where no
  // other entry has that name: one that the locale cannot convert is named "", for one).
  if (utf8_locale) {
    for (const auto& [key, model] : ods.keys) {
      if (!strict_utf8(key) || key.find('\0') != std::string::npos) continue;
      int named = 0;
      cJSON_ArrayForEach(entry, data) named += entry->string != nullptr && key == entry->string;
      want(named > 0, "get_ods_reqs: key missing", key);
      // Two keys can be listed under one name, and the lookup below could then return the other
      // key's entry.
      if (named > 1) continue;
      const cJSON* item = cJSON_GetObjectItemCaseSensitive(data, key.c_str());
      want(item != nullptr, "get_ods_reqs: key missing", key);
      const cJSON* expiry = cJSON_GetObjectItemCaseSensitive(item, "lastCompleteTime");
      const cJSON* scanning = cJSON_GetObjectItemCaseSensitive(item, "isScaning");
      // cJSON keeps numbers as doubles. Expiries near 1.7e12 are far below 2^53, so the comparison
      // is exact.
      want(expiry->valuedouble == static_cast<double>(model.expiry) &&
               scanning->valuedouble == (model.is_scan ? 1 : 0),
           "get_ods_reqs: entry differs from the model", key);
    }
  }
  cJSON_Delete(root);
}

bool utf8_locale = false;

void check_insert_ods_req(const Call& c) {
  const std::string key = c.text(1);
  const int64_t expiry = fake_now + qvsp::kOdsRequestLifetimeMs;
  // A known key is handled before the limit, so refreshing works on a full list as well. The
  // second result is how far the expiry moved: a refresh 5000 ms after the insertion returns 5000.
  // A full list gives one result, not two.
  const auto found = ods.keys.find(key);
  if (found != ods.keys.end()) {
    c.want_results(2);
    want(c.int_result(1) == 0 && c.int_result(2) == expiry - found->second.expiry,
         "insert_ods_req refresh");
    found->second = {c.truthy(2), expiry};
  } else if (ods.keys.size() >= static_cast<size_t>(qvsp::kMaxOdsRequests)) {
    c.want_results(1);
    want(c.int_result(1) == qvsp::kOdsTooManyRequests, "insert_ods_req: full list accepted");
  } else {
    c.want_results(2);
    want(c.int_result(1) == 0 && c.int_result(2) == 0, "insert_ods_req new entry");
    ods.keys[key] = {c.truthy(2), expiry};
  }
  bool traced = false;
  const wxString expected =
      record_of(format("insert_ods_req traceID:%s, isScan:%d", key.c_str(), c.truthy(2) ? 1 : 0));
  // Looks at the message alone and does not care which function wrote it. The key appears up to
  // its first zero byte, although the list itself keeps the full bytes.
  for (const Record& r : records) traced = traced || r.message == expected;
  want(traced, "insert_ods_req trace record");
}

void check_remove_ods_timeout_req(const Call& c) {
  result_zero(c);
  for (auto it = ods.keys.begin(); it != ods.keys.end();) {
    // An entry marked as a scan stays however old it is. Others go at the very millisecond of
    // their expiry, not one later.
    if (!it->second.is_scan && fake_now >= it->second.expiry)
      it = ods.keys.erase(it);
    else
      ++it;
  }
}

void check_del_ods_req(const Call& c) {
  // Deleting a key that is not in the list also returns 0.
  result_zero(c);
  ods.keys.erase(c.text(1));
}

void check_get_ods_reqs(const Call& c) {
  c.want_results(1);
  check_ods_listing(c.string_result(1), utf8_locale);
}

// -- Metrics.

struct Metrics {
  std::map<std::string, uint64_t> counters;
};

Metrics parse_metrics(const std::string& text) {
  static const char* const kNames[] = {
      "curRequestCount", "sumOfBatchCount",    "sumOfBatchTime",
      "sumOfFileCount",  "amFeatureNotEnable", "manualScanConfigNotSet",
      "noPermission",    "tooManyInstnace",    "securityPlatformShutdown",
      "internalError",   "unspecified",        "pass",
      "delete",          "quarantine"};
  Metrics m;
  // Parsed just to prove that the text is JSON. The values are read from the text below, because
  // cJSON's doubles are exact up to 2^53 while the counters use all 64 bits.
  cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
  want(root != nullptr, "get_ods_metrics: not JSON", text);
  cJSON_Delete(root);
  for (const char* name : kNames) {
    // The quotes and the colon belong to the search, so a name cannot match inside a longer one.
    // This expects the colon right after the name, without a blank.
    const std::string member = std::string("\"") + name + "\":";
    const size_t at = text.find(member);
    want(at != std::string::npos, "get_ods_metrics: member missing", name);
    m.counters[name] = std::strtoull(text.c_str() + at + member.size(), nullptr, 10);
  }
  return m;
}

// Loaded from the module when an input begins, so totals from earlier inputs form its starting
// point.
Metrics metrics_model;

Metrics metrics_now(lua_State* L) {
  lua_getglobal(L, "qvam");
  lua_getfield(L, -1, "get_ods_metrics");
  if (lua_pcall(L, 0, 1, 0) != LUA_OK || lua_type(L, -1) != LUA_TSTRING) fail("get_ods_metrics");
  const Metrics m = parse_metrics(lua_tostring(L, -1));
  lua_pop(L, 2);
  return m;
}

void check_record_ods_metrics(const Call& c) {
  result_zero(c);
  auto& m = metrics_model.counters;
  // Unsigned arithmetic wraps, so a negative argument is defined: adding -1 adds 2^64 - 1 and
  // lowers the counter by one.
  m["sumOfBatchCount"] += static_cast<uint64_t>(c.integer(3));
  m["sumOfBatchTime"] += static_cast<uint64_t>(c.integer(4));
  m["sumOfFileCount"] += static_cast<uint64_t>(c.integer(5));
  static const std::map<int, const char*> kErrors = {
      {251, "amFeatureNotEnable"}, {250, "manualScanConfigNotSet"},   {249, "noPermission"},
      {248, "tooManyInstnace"},    {247, "securityPlatformShutdown"}, {255, "internalError"}};
  static const std::map<int, const char*> kActions = {
      {0, "unspecified"}, {1, "pass"}, {2, "delete"}, {3, "quarantine"}};
  // The code is narrowed to int before the lookup, and one without an entry in the table is
  // counted nowhere. The batch sums above are added in either case.
  const auto error = kErrors.find(static_cast<int>(c.integer(1)));
  if (error != kErrors.end()) ++m[error->second];
  const auto action = kActions.find(static_cast<int>(c.integer(2)));
  if (action != kActions.end()) ++m[action->second];
}

void check_get_ods_metrics(const Call& c) {
  c.want_results(1);
  Metrics got = parse_metrics(c.string_result(1));
  want(got.counters["curRequestCount"] == ods.keys.size(), "get_ods_metrics: request count");
  // This member is the present size of the request list, not a running total, so the model takes
  // it from ods just before the full comparison.
  metrics_model.counters["curRequestCount"] = ods.keys.size();
  want(got.counters == metrics_model.counters, "get_ods_metrics: counters differ from the model");
}

// ---- The entries.

const Entry kEntries[] = {
    // The binding library's conversions.
    {"probe.all", nullptr, check_probe},
    // Bound entries that neither connect nor change state without a daemon.
    {"enqueue_quick", nullptr, result_zero},
    {"scan_cancel", nullptr, result_zero},
    {"get_status", nullptr, result_empty_string},
    {"update_pattern", nullptr, result_zero},
    {"get_scanmode", nullptr, result_zero},
    {"exit", nullptr, result_zero},
    {"shutdown", nullptr, results_none},
    {"routine_tasks", nullptr, results_none},
    {"on_trace_changed", nullptr, results_none},
    // Raw command wrappers.
    {"set_ruleset", "xtt", check_set_ruleset},
    {"im_set_ruleset", "xtt", check_im_set_ruleset},
    {"im_migrate_baseline", "tt", check_im_migrate_baseline},
    {"build_inventory", "t", result_minus_one},
    {"set_sensor_xdr_config", "t", results_none},
    {"im_realtime_status", "xttt", result_minus_one},
    {"handle_sensor_cmd", "it", check_handle_sensor_cmd},
    {"update_feature", "tt", check_update_feature},
    {"interested_mqtt_topic", "t", check_mqtt},
    {"process_scan_flow", "iiititi", results_none},
    {"get_process_chain", "i", result_empty_string},
    {"get_inventory", "iii", result_minus_one},
    {"im_get_baseline", "iiii", result_minus_one},
    {"set_ac_config", "", check_set_ac_config},
    {"set_sapscan_ability", "", check_set_sapscan_ability},
    {"im_build_baseline", "", result_minus_one},
    {"im_scan_for_changes", "", result_minus_one},
    {"reset_blp_failure_count", "", result_zero},
    {"ac_check_running_processes", "", result_minus_one},
    {"restart_am_engine", "", results_none},
    // Read-outs.
    {"get_sensor_activity", "iii",
     [](const Call& c) { check_sensor_query(c, "GetSensorActivity", "sensor_activity"); }},
    {"get_sensor_indicator", "iii",
     [](const Call& c) { check_sensor_query(c, "GetSensorIndicator", "sensor_indicator"); }},
    {"get_metrics", "", result_empty_string},
    {"get_ac_status", "", result_minus_one},
    {"im_get_status", "", result_minus_one},
    {"get_dc_status", "", check_dc_status},
    {"get_blp_drivers_status", "", result_empty_string},
    {"sap.status", "", check_sap_status},
    {"event_db_lock", "", check_event_db_lock},
    {"event_db_unlock", "", check_event_db_unlock},
    // Configuration push (arguments 3 to 6 of set_global_config are made false: no probing).
    {"set_global_config", "t", check_set_global_config},
    {"set_config", "dtt", check_set_config},
    // Statistics, request list, metrics (they check their own errors).
    {"InitStats", nullptr, check_init_stats},
    {"StatNames", nullptr, check_stat_names},
    {"GetStatsAll", nullptr, check_get_stats_all},
    {"IncStatsVar", nullptr, check_inc_stats_var},
    {"insert_ods_req", "t", check_insert_ods_req},
    {"del_ods_req", "t", check_del_ods_req},
    {"remove_ods_timeout_req", "", check_remove_ods_timeout_req},
    {"get_ods_reqs", "", check_get_ods_reqs},
    {"record_ods_metrics", "iiiii", check_record_ods_metrics},
    {"get_ods_metrics", "", check_get_ods_metrics},
    {"DecryptRuleset", nullptr, check_decrypt_ruleset},
    // Test hooks: the agent's environment, which set_config expands.
    {"probe.env_set", nullptr, results_none},
    {"probe.windows", nullptr, results_none},
    {"probe.advance", nullptr, results_none},
};
// The entry byte is taken modulo this count. Adding or moving an entry therefore changes which
// entries a stored input calls, and from 257 entries on the last ones could not be reached.
constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

int env_set(lua_State* L) {
  size_t n1 = 0, n2 = 0;
  const char* name = lua_tolstring(L, 1, &n1);
  const char* value = lua_tolstring(L, 2, &n2);
  // lua_tolstring returns null for values that are neither string nor number. The hook then does
  // nothing, because run_call treats an error from a "probe." entry as a failure.
  if (dom && name && value)
    dom->EnvSet(wxString::FromUTF8(name, n1), wxString::FromUTF8(value, n2));
  return 0;
}

// Moves the agent's clock forward by up to 20 s.
int advance(lua_State* L) {
  // The detour through unsigned makes the remainder non-negative for negative arguments too, so
  // the clock cannot run backwards. The step is 0 to 20000 ms.
  fake_now += static_cast<int64_t>(static_cast<uint64_t>(lua_tointegerx(L, 1, nullptr)) % 20001);
  return 0;
}

int windows(lua_State* L) {
  if (dom) dom->SetProtectingWindows(lua_toboolean(L, 1) != 0);
  return 0;
}

void push_entry(lua_State* L, const char* name) {
  lua_getglobal(L, "qvam");
  // "probe.x" is taken from the global probe table, "sap.status" from the table sap inside qvam,
  // and a name without a dot from qvam itself. In each case the tables are removed again, so the
  // function is the one new value on the stack.
  const char* dot = std::strchr(name, '.');
  if (std::strncmp(name, "probe.", 6) == 0) {
    lua_pop(L, 1);
    lua_getglobal(L, "probe");
    name = dot + 1;
  } else if (dot != nullptr) {
    lua_getfield(L, -1, std::string(name, dot).c_str());
    lua_remove(L, -2);
    name = dot + 1;
  }
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) fail("no entry", name);
}

// Fits the arguments to what may be called here.
void adjust_arguments(lua_State* L, const Entry& entry, int* argc) {
  const std::string name = entry.name;
  if (name == "set_global_config") {
    // am, ac, im and sensor off: qvam_setup sets the scan mode to 0 and probes nothing.
    while (*argc < 6) {
      // The loop below replaces slots 3 to 6, which must exist for that. The caller's count grows
      // with them, so the padding is passed on as real arguments.
      lua_pushnil(L);
      ++*argc;
    }
    for (int i = 3; i <= 6; ++i) {
      lua_pushboolean(L, 0);
      lua_replace(L, i);
    }
  } else if (name == "DecryptRuleset" && *argc >= 1 && lua_isstring(L, 1)) {
    // Only names inside the fixture directory: no slash, so nothing outside it is read.
    lua_pushvalue(L, 1);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string path(s, n);
    lua_pop(L, 1);
    for (char& ch : path)
      if (ch == '/') ch = '_';
    path = ruleset_dir + "/" + path;
    // The adjusted path takes the place of the original argument, so check_decrypt_ruleset sees
    // the path that the entry really got.
    lua_pushlstring(L, path.data(), path.size());
    lua_replace(L, 1);
  }
}

void run_call(lua_State* L, const Entry& entry, Input& in) {
  lua_settop(L, 0);
  // 0 to 8 arguments, which goes one past the longest spec of seven and so covers both missing and
  // surplus ones.
  int argc = in.byte() % 9;
  for (int i = 0; i < argc; ++i) push_value(L, in, 0);
  adjust_arguments(L, entry, &argc);

  const std::string name = entry.name;
  // Taken before records is emptied and before the function is pushed, so neither the trace
  // records nor the stack layout of the call is affected.
  if (name == "IncStatsVar") stats_before = stats_now(L);
  seen.called = false;
  records.clear();
  push_entry(L, entry.name);
  // lua_pcall removes the function and its arguments. Passing copies leaves the originals in slots
  // 1..argc for the checks.
  for (int i = 1; i <= argc; ++i) lua_pushvalue(L, i);
  Call c{L, argc, LUA_OK, 0};
  c.status = lua_pcall(L, argc, LUA_MULTRET, 0);
  c.results = lua_gettop(L) - argc;

  for (const Record& r : records) want(r.function != "qvam_connect", "an entry connected:", name);
  // Later code turns the error into a std::string, which needs a non-null pointer from
  // lua_tostring.
  if (c.status != LUA_OK) want(lua_type(L, -1) == LUA_TSTRING, "error is not a string", name);
  if (entry.spec == nullptr) {
    // Bound entries are recognised by the address of their check. One that uses another check, or
    // a lambda around one of these, is not covered by this test and depends on its check to notice
    // an error.
    if (name.rfind("probe.", 0) == 0 || entry.check == result_zero ||
        entry.check == result_empty_string || entry.check == results_none) {
      // Bound entries and the hooks never raise.
      if (c.status != LUA_OK) fail("a bound entry raised:", name + ": " + c.error());
    }
    entry.check(c);
    return;
  }
  const int refused = first_refused(c, entry.spec);
  if (refused != 0) {
    want(c.status != LUA_OK,
         "unsuitable argument accepted:", name + " #" + std::to_string(refused));
    const std::string message = lua_tostring(L, -1);
    // The position is part of the test: an error about another argument means that the entry reads
    // its arguments in another order than spec says.
    want(message.find("bad argument #" + std::to_string(refused)) != std::string::npos,
         "wrong argument error:", name + ": " + message);
    return;
  }
  if (c.status != LUA_OK) fail("suitable arguments refused:", name + ": " + c.error());
  entry.check(c);
}

// Keeps no results and leaves the stack as it was, so it can be called in a loop. Unlike run_call
// it updates no model; the caller has to do that.
void call_simple(lua_State* L, const char* name, const std::string& arg) {
  lua_getglobal(L, "qvam");
  lua_getfield(L, -1, name);
  lua_pushlstring(L, arg.data(), arg.size());
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) fail("cleanup call failed", name);
  lua_pop(L, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    set_up();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  Input in{data, size};
  const uint8_t switches = in.byte();
  utf8_locale = switches & 1;
  std::setlocale(LC_ALL, utf8_locale ? "C.UTF-8" : "C");

  dom = QvaCore::CDom::CreateAgent();
  lua_State* L = luaL_newstate();
  // Set before the module is loaded, so that a failure in luaopen_qvsp shows its error object too.
  current_state = L;
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_qvsp);
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) fail("luaopen_qvsp");
  lua_setglobal(L, "qvam");
  lua_newtable(L);
  SLB3::Table probe_table(L, lua_gettop(L));
  // bind sends the call through the library's argument conversions, which are what check_probe
  // tests. The three hooks below are raw Lua functions and read the stack themselves.
  probe_table.bind("all", &probe);
  probe_table.rawSet("env_set", env_set);
  probe_table.rawSet("windows", windows);
  probe_table.rawSet("advance", advance);
  lua_setglobal(L, "probe");
  metrics_model = metrics_now(L);
  // The model begins empty, so a request left over from an earlier input would make the later
  // comparisons fail for the wrong reason.
  if (metrics_model.counters["curRequestCount"] != 0) fail("request list not empty at start");

  // Each round uses up at least the entry byte, so short inputs end by themselves; the limit of 32
  // bounds the time spent on long ones.
  for (int calls = 0; calls < 32 && !in.empty(); ++calls) {
    run_call(L, kEntries[in.byte() % kEntryCount], in);
  }

  // Leave nothing behind for the next input.
  lua_settop(L, 0);
  // call_simple does not touch the model, so the map can be walked while the module's list
  // shrinks. The model is emptied afterwards.
  for (const auto& [key, model] : ods.keys) call_simple(L, "del_ods_req", key);
  ods.keys.clear();
  for (; event_db_depth > 0; --event_db_depth) {
    lua_getglobal(L, "qvam");
    lua_getfield(L, -1, "event_db_unlock");
    lua_call(L, 0, 0);
    lua_pop(L, 1);
  }
  want(metrics_now(L).counters["curRequestCount"] == 0, "request list not empty at the end");
  // The state is closed before the agent is destroyed, so that no Lua value still refers to the
  // agent when it goes. current_state is then reset, as fail would otherwise walk the stack of a
  // closed state.
  lua_close(L);
  current_state = nullptr;
  QvaCore::CDom::DestroyAgent();
  dom = nullptr;
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  // What this input allocated goes with it: the leak check runs whenever an input ends with
  // more allocations than it freed, which costs twenty times the input itself.
  metrics_model = Metrics();
  // A new object instead of clear(), because clear() would keep the vector's capacity allocated.
  stats_before = std::vector<double>();
  seen = Seen();
  records = std::vector<Record>();
  return 0;
}
