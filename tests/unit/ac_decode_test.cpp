// The pure wire layouts of application control: request bodies, the four reply decoders and the
// strict UTF-8 texts they use, over exact buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvam/utf8.h"
#include "qvam/wire_ac.h"

using namespace qvam;

namespace {

// Copies the value's bytes in the host's memory order, so the expected buffers match the encoders
// only where that is also the order they write.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string zeros(size_t n) { return std::string(n, '\0'); }
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}
std::string bytes_of(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A heap copy of exactly the reply's size, so that a read past the end is caught by the
// sanitizers (an empty reply still gets a valid, non-null pointer).
class Exact {
 public:
  // An empty string still allocates one byte, while size() stays 0, so a decoder sees a valid
  // pointer with no length.
  explicit Exact(const std::string& s)
      : size_(s.size()), buf_(new unsigned char[s.size() ? s.size() : 1]) {
    std::memcpy(buf_.get(), s.data(), s.size());
  }
  const unsigned char* data() const { return buf_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<unsigned char[]> buf_;
};

// ---- UTF-8 ----

TEST(AcTexts, StrictUtf8Decoding) {
  // The refused rows each break one rule. C0 AF would give 0x2F, a plain slash that needs one
  // byte; ED A0 80 would give the surrogate 0xD800; F4 90 80 80 would give 0x110000, one past the
  // highest scalar value.
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::wstring text;
  } cases[] = {
      {"ascii", "abc", true, L"abc"},
      {"empty", "", true, L""},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       L"\u00e9\u20ac\U0001F600"},
      {"a NUL is a character", std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
      {"highest scalar value", "\xf4\x8f\xbf\xbf", true, L"\U0010FFFF"},
      {"lone continuation byte", "\x80", false, L""},
      {"overlong two bytes", "\xc0\xaf", false, L""},
      {"overlong three bytes", "\xe0\x80\xaf", false, L""},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false, L""},
      {"encoded surrogate", "\xed\xa0\x80", false, L""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, L""},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false, L""},
      {"cut at the end", "ab\xe2\x82", false, L""},
      {"bad continuation", "\xe2\x28\xa1", false, L""},
      {"0xff", "a\xff", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact exact(c.bytes);
    // The preset text shows that the output is written on failure too: a refused input must leave
    // it empty, not "before" and not the part decoded so far, such as the "ab" of the cut text.
    std::wstring out = L"before";
    EXPECT_EQ(decode_utf8(reinterpret_cast<const char*>(exact.data()), exact.size(), &out),
              c.valid);
    EXPECT_EQ(out, c.text);
  }
}

TEST(AcTexts, WideTextsWithoutUtf8FormGoOutEmpty) {
  EXPECT_EQ(utf8_of(L"r\u00e9gle \U0001F600"), "r\xc3\xa9gle \xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_of(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
  // The first and last surrogates, the first value above U+10FFFF and a value with all bits set.
  // The last two need a wchar_t of 32 bits, as on Linux.
  for (wchar_t bad : {static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0xdfff),
                      static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
    std::wstring text = L"ok";
    // The bad character follows two good ones, so an empty result proves that the valid start is
    // dropped as well.
    text.push_back(bad);
    std::string out = "before";
    EXPECT_FALSE(encode_utf8(text.data(), text.size(), &out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(utf8_of(text), "");
  }
}

// ---- Request bodies ----

TEST(AcBodies, ConfigurationBodyLayout) {
  unsigned char out[kAcConfigSize];
  // The fill makes skipped bytes visible: padding that the encoder leaves alone would show up as
  // 0xaa where the test expects zero.
  std::memset(out, 0xaa, sizeof out);
  // Three flag bytes, five bytes of padding and two 64-bit numbers make 24 bytes. Different values
  // in neighbouring fields expose a swapped pair.
  encode_ac_config(true, false, true, 0x0102030405060708ull, ~0ull, out);
  EXPECT_EQ(bytes_of(out, sizeof out),
            std::string("\1\0\1", 3) + zeros(5) + u64(0x0102030405060708ull) + u64(~0ull));
  // Encodes over the previous result with each flag inverted, so a flag that is only set and never
  // cleared would be caught.
  encode_ac_config(false, true, false, 0, 7, out);
  EXPECT_EQ(bytes_of(out, sizeof out), std::string("\0\1\0", 3) + zeros(5) + u64(0) + u64(7));
}

TEST(AcBodies, InventoryBuildFieldsAtTheirOffsets) {
  // With their NULs, 511 and 1023 characters fill the 512-byte and 1024-byte text fields exactly,
  // which makes them the longest texts accepted.
  const std::string id511(511, 'i');
  const std::string extra1023(1023, 'e');
  // The layout is 512 bytes of identifier, 4 of cmd and 1024 of extra, 1540 in all, so cmd starts
  // at 512 and extra at 516. The identifier with the accent takes 7 bytes, which leaves 505 zeros
  // before cmd, and -2 goes out as 0xfffffffe. A null extra and an empty one give the same zero
  // field.
  struct Case {
    const char* name;
    std::string scan_id;
    int32_t cmd;
    const char* extra;
    std::string expected;
  } cases[] = {
      {"empty identifier, no extra", "", 0, nullptr, zeros(1540)},
      {"identifier, negative cmd, extra", "scan-\xc3\xa9", -2, "x=1",
       "scan-\xc3\xa9" + zeros(512 - 7) + u32(0xfffffffe) + "x=1" + zeros(1021)},
      {"511-byte identifier ends with its NUL in byte 511", id511, 9, nullptr,
       id511 + zeros(1) + u32(9) + zeros(1024)},
      {"empty extra is all zero", "s", 1, "", "s" + zeros(511) + u32(1) + zeros(1024)},
      {"1023-byte extra ends with its NUL in byte 1539", "s", 1, extra1023.c_str(),
       "s" + zeros(511) + u32(1) + extra1023 + zeros(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[kInventoryBuildSize];
    std::memset(out, 0xaa, sizeof out);
    ASSERT_TRUE(encode_inventory_build(c.scan_id, c.cmd, c.extra, out));
    EXPECT_EQ(bytes_of(out, sizeof out), c.expected);
  }
}

TEST(AcBodies, InventoryBuildRefusesTextsThatDoNotFit) {
  // Exactly 1024 bytes with no NUL anywhere: the text may be read up to its field, never past.
  std::vector<char> extra1024(1024, 'e');
  // Far longer than the field but properly terminated, unlike the vector above, so both ways of
  // being too long are covered.
  const std::string extra_long(4000, 'e');
  // The limit counts bytes, not characters: 256 characters of two bytes each already fill the 512
  // bytes and leave no room for the NUL.
  struct Case {
    const char* name;
    std::string scan_id;
    const char* extra;
  } cases[] = {
      {"512-byte identifier", std::string(512, 'i'), nullptr},
      {"256 two-byte characters", repeat("\xc3\xa9", 256), nullptr},
      {"1024-byte extra without NUL", "s", extra1024.data()},
      {"long extra", "s", extra_long.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[kInventoryBuildSize];
    std::memset(out, 0xaa, sizeof out);
    EXPECT_FALSE(encode_inventory_build(c.scan_id, 0, c.extra, out));
    // A refusal must come before the first write, so the whole fill pattern has to survive.
    EXPECT_EQ(bytes_of(out, sizeof out), std::string(sizeof out, '\xaa'));
  }
}

TEST(AcBodies, RulesetBody) {
  // The body is one append byte, then the identifier and the file name, each with its NUL. For
  // "rs-1" and "/opt/r.bin" that is 1 + 5 + 11 = 17 bytes; with both texts empty it is 3.
  struct Case {
    const char* name;
    bool append;
    std::string id, file, bytes;
  } cases[] = {
      {"empty texts", true, "", "", std::string("\1\0\0", 3)},
      {"replace", false, "rs-1", "/opt/r.bin", std::string("\0rs-1\0/opt/r.bin\0", 17)},
      {"empty identifier", true, "", "/f", std::string("\1\0/f\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = ac_ruleset_body_size(c.id.size(), c.file.size());
    // The size has to be right before encoding, because the buffer is allocated from it and the
    // encoder is given no length.
    ASSERT_EQ(size, c.bytes.size());
    std::vector<unsigned char> out(size, 0);
    encode_ac_ruleset_body(c.append, c.id, c.file, out.data());
    EXPECT_EQ(bytes_of(out.data(), out.size()), c.bytes);
  }
}

TEST(AcBodies, InventoryQueryLayout) {
  unsigned char out[kInventoryQuerySize];
  std::memset(out, 0xaa, sizeof out);
  // Two 64-bit fields and one 32-bit field take 20 bytes; the four bytes after them must be
  // written as zero to complete the 24.
  encode_inventory_query(0x1122334455667788ull, 100, 0xfffffffe, out);
  EXPECT_EQ(bytes_of(out, sizeof out),
            u64(0x1122334455667788ull) + u64(100) + u32(0xfffffffe) + zeros(4));
}

// ---- Running-process check reply ----

std::string processes_reply(uint32_t count, uint32_t fails, int32_t total_len,
                            const std::string& tail) {
  // The head is three 32-bit fields, 12 bytes, and the list follows directly.
  return u32(count) + u32(fails) + u32(static_cast<uint32_t>(total_len)) + tail;
}
std::string processes_reply(const std::string& tail) {
  // Announces the true length: the tail "list" gives a totalLen of 16.
  return processes_reply(7, 2, static_cast<int32_t>(12 + tail.size()), tail);
}

// Values that no reply in these tests carries, so a field the decoder left alone can be told from
// one it wrote.
RunningProcesses marked_processes() {
  RunningProcesses r;
  r.numProcesses = 99;
  r.numFails = 98;
  r.totalLen = 97;
  r.failList = L"before";
  return r;
}

TEST(AcRunningProcessesDecode, RepliesThatHoldTogether) {
  // A single byte after the head is enough to count as a list, even if it is a NUL or does not
  // decode. Only a reply of exactly 12 bytes has none, and then the earlier list text must be
  // cleared too.
  struct Case {
    const char* name;
    std::string tail;
    bool has_list;
    std::wstring list;
  } cases[] = {
      {"head only", "", false, L""},
      {"list with its NUL", std::string("/usr/bin/a,/bin/b\0", 18), true, L"/usr/bin/a,/bin/b"},
      {"list without NUL ends at the reply's end", "abc", true, L"abc"},
      {"a lone NUL", zeros(1), true, L""},
      {"stops at the first NUL", std::string("a\0b", 3), true, L"a"},
      {"UTF-8 decoded", "/opt/\xc3\xa9", true, L"/opt/\u00e9"},
      {"not UTF-8 gives an empty list", "/opt/\xe9", true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(processes_reply(c.tail));
    RunningProcesses r = marked_processes();
    ASSERT_EQ(decode_running_processes(reply.data(), reply.size(), &r), ReplyCheck::ok);
    EXPECT_EQ(r.numProcesses, 7u);
    EXPECT_EQ(r.numFails, 2u);
    EXPECT_EQ(r.totalLen, static_cast<int32_t>(reply.size()));
    EXPECT_EQ(r.hasFailList, c.has_list);
    EXPECT_EQ(r.failList, c.has_list ? c.list : L"");
  }
}

TEST(AcRunningProcessesDecode, RepliesThatDoNotHoldTogether) {
  const std::string good = processes_reply("list");
  // A short head changes nothing, so totalLen keeps its preset 97. On a mismatch only the
  // announced totalLen is stored, which lets a caller report it: the 16-byte reply cut to 13 bytes
  // still gives 16.
  struct Case {
    const char* name;
    std::string reply;
    ReplyCheck check;
    int32_t total_len;  // what the decoder reports for a mismatch
  } cases[] = {
      {"one byte", "\1", ReplyCheck::short_head, 97},
      {"11 bytes", good.substr(0, 11), ReplyCheck::short_head, 97},
      {"totalLen larger", processes_reply(1, 1, 17, "list"), ReplyCheck::length_mismatch, 17},
      {"totalLen smaller", processes_reply(1, 1, 15, "list"), ReplyCheck::length_mismatch, 15},
      {"longer than totalLen", processes_reply(1, 1, 12, "x"), ReplyCheck::length_mismatch, 12},
      {"totalLen negative", processes_reply(1, 1, -16, "list"), ReplyCheck::length_mismatch, -16},
      {"cut after the head", good.substr(0, 13), ReplyCheck::length_mismatch, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(c.reply);
    RunningProcesses r = marked_processes();
    EXPECT_EQ(decode_running_processes(reply.data(), reply.size(), &r), c.check);
    EXPECT_EQ(r.numProcesses, 99u);
    EXPECT_EQ(r.numFails, 98u);
    EXPECT_EQ(r.totalLen, c.total_len);
    EXPECT_EQ(r.failList, L"before");
  }
  RunningProcesses r = marked_processes();
  // A null pointer is accepted with length 0, since the length check has to come before any read.
  EXPECT_EQ(decode_running_processes(nullptr, 0, &r), ReplyCheck::short_head);
}

// ---- Status reply ----

// The six flags, padding, the six counters and totalLen, then `tail`.
std::string status_reply(int32_t total_len, const std::string& tail,
                         const std::string& flags = std::string("\1\0\1\0\1\1", 6)) {
  // Six flags and two bytes of padding put the counters at offset 8; six of them take 48 bytes, so
  // totalLen sits at 56 and the list at 60.
  std::string r = flags + zeros(2);
  for (uint64_t v : {11, 12, 13, 14, 15, 16}) r += u64(v);
  return r + u32(static_cast<uint32_t>(total_len)) + tail;
}
std::string status_reply(const std::string& tail) {
  return status_reply(static_cast<int32_t>(60 + tail.size()), tail);
}

// Presets one flag, one counter and the list, each different from what status_reply sends, to show
// whether a decode wrote them.
QvAc_Status marked_status() {
  QvAc_Status s;
  s.creatingInventory = true;
  s.inventoryItemsAdded = 77;
  s.rulesetList = L"before";
  return s;
}

TEST(AcStatusDecode, FieldsComeFromTheirWireOffsets) {
  // The flags alternate and the counters run from 11 to 16, so a field read from a neighbour's
  // offset gives a wrong value in most places.
  Exact reply(status_reply(std::string("default,corp\0", 13)));
  QvAc_Status s = marked_status();
  ASSERT_TRUE(decode_ac_status(reply.data(), reply.size(), &s));
  EXPECT_TRUE(s.lockdown);
  EXPECT_FALSE(s.creatingInventory);
  EXPECT_TRUE(s.inventoryExists);
  EXPECT_FALSE(s.autoAuthorize);
  EXPECT_TRUE(s.importingRuleset);
  EXPECT_TRUE(s.sixthFlag);
  EXPECT_EQ(s.autoAuthorizeStartTime, 11u);
  EXPECT_EQ(s.autoAuthorizeEndTime, 12u);
  EXPECT_EQ(s.inventoryItemsAdded, 13u);
  EXPECT_EQ(s.inventoryBytesAdded, 14u);
  EXPECT_EQ(s.inventoryItemsVisited, 15u);
  EXPECT_EQ(s.rulesetError, 16u);
  EXPECT_EQ(s.rulesetList, L"default,corp");

  // Any non-zero byte is a set flag.
  Exact flags(status_reply(60, "", std::string("\2\xff\0\0\0\0", 6)));
  // Decodes into the record already filled above, so flags must be overwritten in both directions:
  // creatingInventory turns on and sixthFlag turns off.
  ASSERT_TRUE(decode_ac_status(flags.data(), flags.size(), &s));
  EXPECT_TRUE(s.lockdown);
  EXPECT_TRUE(s.creatingInventory);
  EXPECT_FALSE(s.sixthFlag);
}

TEST(AcStatusDecode, RulesetListIsReadOnlyAfterByte64) {
  // The list is looked at only when the reply is longer than 64 bytes, yet its text starts at 60.
  // A tail of four bytes makes 64 and leaves "before" in place; a fifth byte makes 65 and all five
  // are read. The last tail comes from a plain literal, so it stops before the \0 and arrives as
  // six bytes without a NUL.
  struct Case {
    const char* name;
    std::string tail;
    std::wstring list;
  } cases[] = {
      {"head only keeps the list", "", L"before"},
      {"64 bytes keep the list", "abcd", L"before"},
      {"65 bytes read the text at 60", "abcde", L"abcde"},
      {"stops at the first NUL", std::string("ab\0cd", 5), L"ab"},
      {"NUL early in a long list", std::string("\0bcdefgh", 8), L""},
      {"not UTF-8 gives an empty list", "abcd\xff", L""},
      {"UTF-8 decoded", "r\xc3\xa9gle\0", L"r\u00e9gle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(status_reply(c.tail));
    QvAc_Status s = marked_status();
    ASSERT_TRUE(decode_ac_status(reply.data(), reply.size(), &s));
    EXPECT_EQ(s.inventoryItemsAdded, 13u);
    EXPECT_EQ(s.rulesetList, c.list);
  }
}

TEST(AcStatusDecode, RepliesThatDoNotHoldTogetherLeaveTheRecord) {
  // The good reply is 60 + 5 = 65 bytes. The rows below fall short of the head or announce a
  // length other than the one received, and -65 checks that the sign is not lost in the
  // comparison.
  const std::string good = status_reply("list!");
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\1"},
      {"59 bytes", good.substr(0, 59)},
      {"totalLen one less than the length", status_reply(64, "list!")},
      {"totalLen larger", status_reply(66, "list!")},
      {"totalLen of the head only", status_reply(60, "list!")},
      {"totalLen negative", status_reply(-65, "list!")},
      {"cut after the head", good.substr(0, 62)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(c.reply);
    QvAc_Status s = marked_status();
    EXPECT_FALSE(decode_ac_status(reply.data(), reply.size(), &s));
    // The reply's flags are the opposite of these two values, so a decoder that copied fields
    // before checking the length would fail here.
    EXPECT_TRUE(s.creatingInventory);
    EXPECT_FALSE(s.lockdown);
    EXPECT_EQ(s.inventoryItemsAdded, 77u);
    EXPECT_EQ(s.rulesetList, L"before");
  }
}

// ---- Metrics and inventory replies ----

TEST(AcMetricsDecode, TwoTextsBackToBack) {
  // The first text ends at its NUL and the second starts right after it: in "a\0bc" the second is
  // read from offset 2 up to the end. Without a first NUL the whole reply is the first text. Only
  // the first is decoded as UTF-8; the second is handed over as raw bytes.
  struct Case {
    const char* name;
    std::string reply;
    std::wstring first;
    std::string second;
  } cases[] = {
      {"both with their NULs", std::string("a\0b\0", 4), L"a", "b"},
      {"second without NUL ends at the reply's end", std::string("a\0bc", 4), L"a", "bc"},
      {"second missing after the NUL", std::string("a\0", 2), L"a", ""},
      {"first without NUL: no second", "abc", L"abc", ""},
      {"both empty", zeros(2), L"", ""},
      {"what follows the second NUL is not read", std::string("x\0y\0z", 5), L"x", "y"},
      {"second passes as bytes", std::string("\xc3\xa9\0\xff\xfe", 5), L"\u00e9", "\xff\xfe"},
      {"first not UTF-8 gives an empty text", std::string("\xff\0ok", 4), L"", "ok"},
      {"a lone NUL", zeros(1), L"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(c.reply);
    // Both outputs start with a marker because success must write both, including a missing second
    // text, which becomes empty.
    std::wstring first = L"before";
    std::string second = "before";
    ASSERT_TRUE(decode_ac_metrics(reply.data(), reply.size(), &first, &second));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  std::wstring first = L"before";
  std::string second = "before";
  // Gives a non-null pointer with length 0, so the two calls below separate an empty reply from a
  // null one. Both are refused and leave the outputs as they were.
  Exact empty("");
  EXPECT_FALSE(decode_ac_metrics(empty.data(), 0, &first, &second));
  EXPECT_FALSE(decode_ac_metrics(nullptr, 0, &first, &second));
  EXPECT_EQ(first, L"before");
  EXPECT_EQ(second, "before");
}

TEST(AcInventoryDecode, OneText) {
  // Text that is not UTF-8 is still a successful decode with an empty name, so the return value
  // alone does not tell whether a name was received.
  struct Case {
    const char* name;
    std::string reply;
    std::wstring file;
  } cases[] = {
      {"with its NUL", std::string("/var/inv/1.json\0", 16), L"/var/inv/1.json"},
      {"without NUL ends at the reply's end", "/var/inv", L"/var/inv"},
      {"stops at the first NUL", std::string("a\0b", 3), L"a"},
      {"not UTF-8 gives an empty name", "/var/\xe9", L""},
      {"a lone NUL", zeros(1), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact reply(c.reply);
    std::wstring file = L"before";
    ASSERT_TRUE(decode_inventory(reply.data(), reply.size(), &file));
    EXPECT_EQ(file, c.file);
  }
  std::wstring file = L"before";
  // Only a reply without any bytes is refused, and then the name keeps its earlier value; a lone
  // NUL above succeeds and clears it.
  EXPECT_FALSE(decode_inventory(nullptr, 0, &file));
  EXPECT_EQ(file, L"before");
}

}  // namespace
