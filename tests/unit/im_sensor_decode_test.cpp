// The pure wire layouts of the integrity-monitoring and sensor commands: body builders and the
// status reply decoders, over exact buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qvam/wire_im.h"
#include "qvam/wire_sensor.h"

using namespace qvam;

namespace {

// Compares encoded bodies byte for byte with strings assembled by hand, and decodes replies built
// the same way, with no daemon involved. The integer helpers copy the host's own bytes, so the
// expected layouts are in host byte order. Replies are copied into buffers of their exact size
// before decoding, which exposes a read beyond the end. The two decoders treat bad input
// differently: a rejected integrity-monitoring reply leaves the record as it was, while unparsable
// sensor JSON sets the counters to zero.
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

// A status reply: the flags, the five counters in wire order, migrationComplete and totalLen,
// then `tail`.
std::string im_reply(const std::string& tail, int32_t total_len,
                     std::string flags = std::string("\1\0\1\0", 4), uint64_t at32 = 5,
                     uint64_t at40 = 9, char migrated = 1) {
  // The head is 56 bytes: flags at 0, padding at 4, the five counters at 8, 16, 24, 32 and 40,
  // migrationComplete at 48, padding, and totalLen at 52. Anything after that is the ruleset list.
  std::string r = flags + zeros(4) + u64(100) + u64(200) + u64(300) + u64(at32) + u64(at40);
  r += std::string(1, migrated) + zeros(3) + u32(static_cast<uint32_t>(total_len));
  return r + tail;
}
// The consistent form: totalLen covers head and tail, so a tail of 4 bytes gives 60.
std::string im_reply(const std::string& tail) {
  return im_reply(tail, static_cast<int32_t>(56 + tail.size()));
}

// Decodes from a heap copy of exactly the reply's size, so that a read past the end is caught
// by the sanitizers.
bool decode(const std::string& reply, QvIm_Status* status) {
  std::vector<unsigned char> exact(reply.begin(), reply.end());
  return decode_im_status(exact.data(), exact.size(), status);
}

// Neither value appears in the replies built here, so a test can tell a field that was left alone
// from one that was decoded.
QvIm_Status marked() {
  QvIm_Status s;
  s.baselineItemsAdded = 77;
  s.rulesetList = "before";
  return s;
}

TEST(ImStatusDecode, FieldsComeFromTheirWireOffsets) {
  QvIm_Status s = marked();
  // The explicit length 6 keeps the NUL in the tail. The flags alternate 1, 0, 1, 0, so reading a
  // neighbouring flag byte gives the wrong answer.
  ASSERT_TRUE(decode(im_reply(std::string("r1,r2\0", 6)), &s));
  EXPECT_TRUE(s.buildingBaseline);
  EXPECT_FALSE(s.scanningForChanges);
  EXPECT_TRUE(s.baselineExists);
  EXPECT_FALSE(s.importingRuleset);
  EXPECT_EQ(s.baselineItemsAdded, 100u);
  EXPECT_EQ(s.baselineBytesAdded, 200u);
  EXPECT_EQ(s.baselineItemsVisited, 300u);
  EXPECT_EQ(s.rulesetError, 5u);      // wire offset 32
  EXPECT_EQ(s.baselineScanTime, 9u);  // wire offset 40
  EXPECT_TRUE(s.migrationComplete);
  EXPECT_EQ(s.rulesetList, "r1,r2");
}

TEST(ImStatusDecode, RulesetListCases) {
  struct Case {
    const char* name;
    std::string tail;
    std::string list;
  } cases[] = {
      {"exactly the head clears the list", "", ""},
      {"a lone NUL", std::string(1, '\0'), ""},
      {"text without its NUL ends at the reply's end", "abc", "abc"},
      {"stops at the first NUL", std::string("ab\0cd\0", 6), "ab"},
      {"bytes as they came", "\xff\xfe;x", "\xff\xfe;x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record starts with the list "before", so the cases that expect an empty list show that
    // it is really cleared and not just skipped.
    QvIm_Status s = marked();
    ASSERT_TRUE(decode(im_reply(c.tail), &s));
    EXPECT_EQ(s.rulesetList, c.list);
  }
}

TEST(ImStatusDecode, RepliesThatDoNotHoldTogetherLeaveTheRecord) {
  // This reply is 60 bytes long. The cases around it state 61, 59, 56 or -60, or keep the 60 but
  // deliver 57 bytes: totalLen has to equal the received length exactly, in both directions.
  const std::string good = im_reply("list");
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"empty", ""},
      {"one byte", "\1"},
      {"55 bytes", im_reply("").substr(0, 55)},
      {"totalLen larger", im_reply("list", 61)},
      {"totalLen smaller", im_reply("list", 59)},
      {"totalLen of the head only", im_reply("list", 56)},
      {"totalLen negative", im_reply("list", -60)},
      {"cut after the head", good.substr(0, 57)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvIm_Status s = marked();
    EXPECT_FALSE(decode(c.reply, &s));
    // A decoder that filled the counters before checking totalLen would leave 100 here.
    EXPECT_EQ(s.baselineItemsAdded, 77u);
    EXPECT_EQ(s.rulesetList, "before");
  }
}

TEST(ImStatusDecode, TotalLenIsReadOnlyFromAWholeHead) {
  int32_t total = 1234;
  // The buffer is 56 bytes but claims 99. This function just reads the field; comparing it with
  // the received length is left to decode_im_status. With 55 bytes it refuses and leaves the
  // output at 1234.
  const std::string head = im_reply("", 99);
  std::vector<unsigned char> bytes(head.begin(), head.end());
  EXPECT_FALSE(im_status_total_len(bytes.data(), 55, &total));
  EXPECT_EQ(total, 1234);
  EXPECT_TRUE(im_status_total_len(bytes.data(), 56, &total));
  EXPECT_EQ(total, 99);
}

TEST(ImBodies, MigrationAndRulesetBodies) {
  struct Case {
    const char* name;
    // Each pair of texts serves both layouts. A migration body is path, NUL, key, NUL and one more
    // NUL; a ruleset body is the update byte, id, NUL, file, NUL. Both come to the two lengths
    // plus 3, so "/db" and "k" take 7 bytes.
    std::string path_or_id, key_or_file;
    bool ruleset, update;
    std::string bytes;
  } cases[] = {
      {"one-byte path, empty key", "a", "", false, false, std::string("a\0\0\0", 4)},
      {"path and key", "/db", "k", false, false, std::string("/db\0k\0\0", 7)},
      {"both empty", "", "", false, false, zeros(3)},
      {"ruleset update", "r1", "/f", true, true, std::string("\1r1\0/f\0", 7)},
      {"ruleset replace, empty texts", "", "", true, false, zeros(3)},
      {"bytes are not converted", "\xe9", "\xff", true, true, std::string("\1\xe9\0\xff\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = c.ruleset ? im_ruleset_body_size(c.path_or_id.size(), c.key_or_file.size())
                                  : migration_body_size(c.path_or_id.size(), c.key_or_file.size());
    // The encoders get no buffer size, so a wrong size has to end the test before they write.
    ASSERT_EQ(size, c.bytes.size());
    std::vector<unsigned char> out(size, 0);
    if (c.ruleset) {
      encode_im_ruleset_body(c.update, c.path_or_id, c.key_or_file, out.data());
    } else {
      encode_migration_body(c.path_or_id, c.key_or_file, out.data());
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
}

TEST(ImBodies, BaselineQueryLayout) {
  unsigned char out[kBaselineQuerySize];
  // Filling with 0xaa shows that the encoder writes the four padding bytes at the end itself and
  // does not rely on a zeroed buffer.
  std::memset(out, 0xaa, sizeof out);
  // The first value has eight different bytes, so a swapped or shortened copy would show.
  encode_baseline_query(0x0102030405060708ull, 2, std::numeric_limits<uint64_t>::max(), 0xfffffffe,
                        out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
            u64(0x0102030405060708ull) + u64(2) + u64(~0ull) + u32(0xfffffffe) + zeros(4));
}

std::string rtim(bool enable, const std::vector<std::string>& a, const std::vector<std::string>& b,
                 const std::vector<std::string>& c) {
  // The buffer size comes from the same three lists as the encoding; a caller must pass identical
  // lists to both functions.
  std::vector<unsigned char> out(rtim_body_size(a, b, c), 0);
  encode_rtim_body(enable, a, b, c, out.data());
  return std::string(out.begin(), out.end());
}

// The head is 64 bytes: total, enable with 7 bytes of padding, then offset and count for each
// list. The texts follow, each with its NUL, and 8 zero bytes close the body, so three empty lists
// give 72. With "ab" and "c" the texts start at 64 and 67 and the total is 64 + 5 + 8 = 77. The
// first list has offset 64 even when empty, while an empty second or third list has offset 0.
TEST(ImBodies, RealTimeConfigurationHeadAndLists) {
  struct Case {
    const char* name;
    bool enable;
    std::vector<std::string> a, b, c;
    std::string bytes;
  } cases[] = {
      {"three empty lists",
       true,
       {},
       {},
       {},
       u64(72) + "\1" + zeros(7) + u64(64) + u64(0) + u64(0) + u64(0) + u64(0) + u64(0) + zeros(8)},
      {"first and third",
       false,
       {"ab"},
       {},
       {"c"},
       u64(77) + zeros(8) + u64(64) + u64(1) + u64(0) + u64(0) + u64(67) + u64(1) +
           std::string("ab\0c\0", 5) + zeros(8)},
      {"second only",
       true,
       {},
       {"x", "yz"},
       {},
       u64(77) + "\1" + zeros(7) + u64(64) + u64(0) + u64(64) + u64(2) + u64(0) + u64(0) +
           std::string("x\0yz\0", 5) + zeros(8)},
      {"all three, an empty element counts its NUL",
       true,
       {""},
       {"b"},
       {"c"},
       u64(77) + "\1" + zeros(7) + u64(64) + u64(1) + u64(65) + u64(1) + u64(67) + u64(1) +
           std::string("\0b\0c\0", 5) + zeros(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtim(c.enable, c.a, c.b, c.c), c.bytes);
  }
}

TEST(SensorBodies, SwitchAndQueryLayouts) {
  unsigned char flag[kSapScanSwitchSize];
  encode_sapscan_switch(true, flag);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(flag), 4), u32(1));
  // The same buffer is used again, so the 1 from the first call must be overwritten in full.
  encode_sapscan_switch(false, flag);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(flag), 4), u32(0));

  unsigned char query[kSensorQuerySize];
  // As above, the fill proves that the gap between the 4-byte first field and the 8-byte second
  // one is written as zeros.
  std::memset(query, 0xaa, sizeof query);
  encode_sensor_query(10, 0x1122334455667788ull, 42, query);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(query), sizeof query),
            u32(10) + zeros(4) + u64(0x1122334455667788ull) + u64(42));
}

std::string sensor_command(unsigned id, const char* request, unsigned long len) {
  const size_t size = sensor_command_body_size(id, request, len);
  std::vector<unsigned char> out(size, 0);
  // The output size is passed along as well, and the whole buffer is returned, so the zero bytes
  // after the text are compared too.
  encode_sensor_command(id, request, len, out.data(), out.size());
  return std::string(out.begin(), out.end());
}

// The body is "id;request" followed by NULs, and its size is the declared length plus the larger
// of 6 and the id's digits plus 2. With length 3, ids of one to four digits give 9 bytes, five
// digits give 10 and ten digits give 15. The size follows the declared length even if the text
// ends sooner or the request is null.
TEST(SensorBodies, CommandTextIsNeverCutAndNeverShorterThanDocumented) {
  struct Case {
    unsigned id;
    const char* request;
    unsigned long len;
    std::string bytes;
  } cases[] = {
      {7, "abc", 3, std::string("7;abc\0\0\0\0", 9)},
      {42, "abc", 3, std::string("42;abc\0\0\0", 9)},
      {123, "abc", 3, std::string("123;abc\0\0", 9)},
      {1234, "abc", 3, std::string("1234;abc\0", 9)},
      {12345, "abc", 3, std::string("12345;abc\0", 10)},
      {123456, "abc", 3, std::string("123456;abc\0", 11)},
      {1234567, "abc", 3, std::string("1234567;abc\0", 12)},
      {12345678, "abc", 3, std::string("12345678;abc\0", 13)},
      {123456789, "abc", 3, std::string("123456789;abc\0", 14)},
      {4294967295u, "abc", 3, std::string("4294967295;abc\0", 15)},
      {0, "", 0, std::string("0;\0\0\0\0", 6)},
      {7, nullptr, 4, std::string("7;\0\0\0\0\0\0\0\0", 10)},
      {4294967295u, nullptr, 0, std::string("4294967295;\0", 12)},
      // The declared length bounds the request; a NUL before it ends the text.
      {7, "abcdef", 3, std::string("7;abc\0\0\0\0", 9)},
      {7, "ab\0cd", 5, std::string("7;ab\0\0\0\0\0\0\0", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sensor_command(c.id, c.request, c.len), c.bytes);
  }
}

TEST(SensorBodies, CommandTooLargeForOneRequestHasNoSize) {
  // Adding even a few bytes to this length would wrap round to a small number, so the check has to
  // come before the sum can overflow.
  EXPECT_EQ(sensor_command_body_size(1, nullptr, std::numeric_limits<unsigned long>::max()), 0u);
  // A one-digit id adds 6 bytes, so this length lands exactly on 0x7fffffff, the largest size
  // allowed; one more gives 0.
  EXPECT_EQ(sensor_command_body_size(1, nullptr, 0x7fffffffUL - 6), 0x7fffffffu);
  EXPECT_EQ(sensor_command_body_size(1, nullptr, 0x7fffffffUL - 5), 0u);
}

bool sap(const std::string& json, QvSap_Status* s) {
  // The vector holds no NUL after the text, so the parser has to go by the length alone.
  std::vector<char> exact(json.begin(), json.end());
  return decode_sap_status(exact.data(), exact.size(), s);
}

// Values are not converted between types: "7" as a string counts as 0. Numbers are cut towards
// zero and clamped, so 12.9 gives 12, -3 gives 0 and 1e300 gives UINT64_MAX. Keys are matched with
// their case, at the top level only. An array is valid JSON and therefore succeeds with zeros, and
// text after a complete value is ignored.
TEST(SapStatusDecode, CountersFromTheirKeys) {
  struct Case {
    const char* name;
    std::string json;
    QvSap_Status want;
  } cases[] = {
      {"all six",
       R"({"session":1,"sessionRejected":2,"sessionTotal":3,"sessionLastTime":4,)"
       R"("scanTotal":5,"scanLastTime":1767225600000})",
       {1, 2, 3, 4, 5, 1767225600000ull}},
      {"string instead of number, missing key",
       R"({"session":"7","sessionTotal":8})",
       {0, 0, 8, 0, 0, 0}},
      {"fraction truncated", R"({"sessionTotal":12.9,"scanTotal":0.99})", {0, 0, 12, 0, 0, 0}},
      {"negative and huge kept in range",
       R"({"session":-3,"scanTotal":1e300,"scanLastTime":-0.5})",
       {0, 0, 0, 0, UINT64_MAX, 0}},
      {"other types and other keys",
       R"({"session":true,"sessionRejected":null,"x":9,"Session":4})",
       {0, 0, 0, 0, 0, 0}},
      {"nested objects are not looked into", R"({"inner":{"session":5}})", {0, 0, 0, 0, 0, 0}},
      {"not an object", "[1,2,3]", {0, 0, 0, 0, 0, 0}},
      {"text after the object", R"({"session":6} trailing)", {6, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from nines shows that a missing or unusable key is set to 0 and does not keep its
    // old value.
    QvSap_Status s{9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(sap(c.json, &s));
    EXPECT_EQ(s.session, c.want.session);
    EXPECT_EQ(s.sessionRejected, c.want.sessionRejected);
    EXPECT_EQ(s.sessionTotal, c.want.sessionTotal);
    EXPECT_EQ(s.sessionLastTime, c.want.sessionLastTime);
    EXPECT_EQ(s.scanTotal, c.want.scanTotal);
    EXPECT_EQ(s.scanLastTime, c.want.scanLastTime);
  }
}

TEST(SapStatusDecode, NotJsonZeroesTheRecord) {
  for (const std::string& text : {std::string("not json"), std::string("{\"session\":1"),
                                  std::string(R"({"session":)"), std::string("{]")}) {
    SCOPED_TRACE(text);
    QvSap_Status s{9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(sap(text, &s));
    // The record started at a sum of 54, so zero here means the failed parse reset it, including
    // for text cut off after a readable counter.
    EXPECT_EQ(s.session + s.sessionRejected + s.sessionTotal + s.sessionLastTime + s.scanTotal +
                  s.scanLastTime,
              0u);
  }
}

TEST(SapStatusDecode, ParsingStopsAtTheGivenLength) {
  const std::string text = R"({"session":1}{"session":2})";
  QvSap_Status s;
  // The first object is exactly 13 characters long, so the second one must have no influence on
  // the result.
  ASSERT_TRUE(decode_sap_status(text.data(), 13, &s));
  EXPECT_EQ(s.session, 1u);
  EXPECT_FALSE(decode_sap_status(text.data(), 12, &s));  // the closing brace is beyond the bound
}

}  // namespace
