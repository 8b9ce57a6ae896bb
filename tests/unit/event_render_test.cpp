// Rendering of events as lines, the event header's layout and the event-name table.

#include <gtest/gtest.h>
#include <wx/string.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "amInterface.h"
#include "capture.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"
#include "qvam/wire.h"

using namespace testing_support;
using qvam::do_evt;

namespace {

// Switches the process's locale for one test and puts the previous one back.
class ScopedLocale {
 public:
  // Calling setlocale with a null name only asks for the current one. The answer is copied into a
  // string before the switch, because the next setlocale call may overwrite the buffer it points
  // to. An unknown name leaves the locale as it was and records a failure.
  explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    if (std::setlocale(LC_ALL, name) == nullptr) ADD_FAILURE() << "locale " << name;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

 private:
  std::string previous_;
};

// A null uuid already sets the global flag; the extra parameter makes it possible to have the flag
// together with a uuid. The length stays 0 for the caller to fill in.
QvAmEvtHdr header(int32_t type, const char* uuid, bool global = false) {
  QvAmEvtHdr hdr;
  EXPECT_TRUE(qvam::make_evt_hdr(type, uuid, 0, &hdr));
  if (global) hdr.flags |= QvAmEvtHdr::kGlobal;
  return hdr;
}

// Passes an empty body as a null pointer, so the tests that use it also cover that form.
std::string render(int32_t type, const char* uuid, const std::string& body, bool global = false) {
  QvAmEvtHdr hdr = header(type, uuid, global);
  hdr.data_len = static_cast<uint32_t>(body.size());
  return do_evt(hdr, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
}

class EventRenderTest : public ::testing::Test {
 protected:
  // Constructed anew for each test and restored after it. A ScopedLocale inside a test goes back
  // to C.UTF-8 when its scope ends.
  ScopedLocale locale_{"C.UTF-8"};
};

struct TypeCase {
  int32_t type;
  std::string line;  // of uuid "vm-42" with the body "abc"
};

TEST_F(EventRenderTest, EveryTypeHasItsPrefixAndRest) {
  // Three outcomes: types that show their body, types that show "na" whatever the body (4, 8 to
  // 11, 13 and 14), and types shown as "?" with the body kept. The last group includes the gaps 6
  // and 16 as well as values below and above the range, down to INT_MIN and up to INT_MAX.
  const std::vector<TypeCase> cases = {
      {0, "vm-42 ? abc"},
      {1, "vm-42 AgentEvent abc"},
      {2, "vm-42 Am abc"},
      {3, "vm-42 ImEvent abc"},
      {4, "vm-42 ImDone na"},
      {5, "vm-42 Hbx abc"},
      {6, "vm-42 ? abc"},
      {7, "vm-42 AcEvent abc"},
      {8, "vm-42 acDone na"},
      {9, "vm-42 AcInventoryStarted na"},
      {10, "vm-42 AcInventoryFailed na"},
      {11, "vm-42 AcInventoryCancelled na"},
      {12, "vm-42 AcInventoryCompleted abc"},
      {13, "vm-42 AcInventoryPurged na"},
      {14, "vm-42 AcInventoryAlreadyExists na"},
      {15, "vm-42 ImRealtimeEvent abc"},
      {16, "vm-42 ? abc"},
      {17, "vm-42 Bm abc"},
      {18, "vm-42 ImBaselineScanCompleted abc"},
      {19, "vm-42 ImScanForChangesComplete abc"},
      {20, "vm-42 ImEventFQ abc"},
      {21, "vm-42 ImPartialBaselineScanCompleted abc"},
      {22, "vm-42 AmSuspiciousTriggered abc"},
      {23, "vm-42 Adc abc"},
      {24, "vm-42 ? abc"},
      {40, "vm-42 ? abc"},
      {-1, "vm-42 ? abc"},
      {INT_MIN, "vm-42 ? abc"},
      {INT_MAX, "vm-42 ? abc"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(render(c.type, "vm-42", "abc"), c.line);
  }
}

TEST_F(EventRenderTest, NaTypesDropTheBodyAndEmptyBodiesLeaveTheRestEmpty) {
  const std::string big(200, 'x');
  EXPECT_EQ(render(QvAmEvtHdr::im_scan_complete, "u", big), "u ImDone na");
  EXPECT_EQ(render(QvAmEvtHdr::im_scan_complete, nullptr, "any", true), "0 ImDone na");
  EXPECT_EQ(render(QvAmEvtHdr::ac_inventory_completed, "u", big), "u AcInventoryCompleted " + big);
  EXPECT_EQ(render(QvAmEvtHdr::ac_event, "u", ""), "u AcEvent ");
  // An empty body leaves the space after the prefix in place, for an unexpected type too; only the
  // "na" types put something there.
  EXPECT_EQ(render(30, "u", ""), "u ? ");
  EXPECT_EQ(render(QvAmEvtHdr::ac_inventory_purged, "u", ""), "u AcInventoryPurged na");
  // A non-null body pointer with a zero length is an empty body.
  QvAmEvtHdr hdr = header(QvAmEvtHdr::am_event, "u");
  EXPECT_EQ(do_evt(hdr, "ignored", 0), "u Am ");
}

TEST_F(EventRenderTest, UuidTextFromTheGlobalFlagAndTheUuidField) {
  struct Case {
    std::string uuid_field;  // the 48 bytes' content (zero-padded)
    bool global;
    std::string line;
  };
  const std::string full48(48, 'f');
  // The last two cases lie on either side of the Unicode limit: \xf4\x90\x80\x80 would be U+110000
  // and empties the uuid, while \xf4\x8f\xbf\xbf is U+10FFFF and passes. An emptied uuid leaves
  // the line starting with a space.
  const std::vector<Case> cases = {
      {"vm-42", true, "0 Am b"},          // the flag wins over the field
      {"", true, "0 Am b"},               //
      {"", false, " Am b"},               // empty field
      {full48, false, full48 + " Am b"},  // 48 bytes without a NUL: all 48
      {"vm-\xc3\xa9", false, "vm-\xc3\xa9 Am b"},
      {"vm\xff", false, " Am b"},            // not UTF-8
      {"vm\xc3", false, " Am b"},            // cut sequence
      {"\xc0\xaf", false, " Am b"},          // overlong
      {"\xed\xa0\x80", false, " Am b"},      // surrogate
      {"\xf4\x90\x80\x80", false, " Am b"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", false, "\xf4\x8f\xbf\xbf Am b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid_field);
    // Passing null gives an empty uuid field but also sets the global flag, so the flags have to
    // be assigned afterwards for the cases that are not global.
    QvAmEvtHdr hdr = header(QvAmEvtHdr::am_event, nullptr);
    hdr.flags = c.global ? QvAmEvtHdr::kGlobal : 0;
    // Bypasses make_evt_hdr to place raw bytes in the field, including a full 48 without a NUL.
    // The field holds no more than that, so no case may be longer.
    std::memcpy(hdr.uuid, c.uuid_field.data(), c.uuid_field.size());
    EXPECT_EQ(do_evt(hdr, "b", 1), c.line);
  }
}

TEST_F(EventRenderTest, OtherFlagBitsAreNotExamined) {
  QvAmEvtHdr hdr = header(QvAmEvtHdr::am_event, "vm");
  // Every bit but the lowest is set and the uuid is still used; adding the lowest turns the event
  // global.
  hdr.flags = 0xfffffffe;
  EXPECT_EQ(do_evt(hdr, "b", 1), "vm Am b");
  hdr.flags = 0xffffffff;
  EXPECT_EQ(do_evt(hdr, "b", 1), "0 Am b");
}

TEST_F(EventRenderTest, ValidUtf8PassesByteForByteAndInvalidBodiesBecomeEmpty) {
  // The length is given because a plain literal would end at the NUL.
  const std::string nul_inside("a\0b", 3);
  EXPECT_EQ(render(QvAmEvtHdr::agent_event, "u", nul_inside), "u AgentEvent " + nul_inside);
  EXPECT_EQ(render(QvAmEvtHdr::agent_event, "u", "caf\xc3\xa9 \xf0\x9f\x98\x80"),
            "u AgentEvent caf\xc3\xa9 \xf0\x9f\x98\x80");
  // Bytes the locale cannot decode: the conversion gives an empty body, the event stays an event.
  EXPECT_EQ(render(QvAmEvtHdr::agent_event, "u", "ab\xff"), "u AgentEvent ");
  // A type that shows "na" never shows its body, so undecodable bytes make no difference to its
  // line.
  EXPECT_EQ(render(QvAmEvtHdr::ac_scan_complete, "u", "ab\xff"), "u acDone na");
}

// The line of each type and body in both locales, written out: in C.UTF-8 valid UTF-8 passes
// byte for byte; the "C" locale decodes ASCII (a NUL included) and nothing else, so a body with
// any other byte is empty there. The line also equals the one built through the locale's
// conversions of the text library.
TEST_F(EventRenderTest, ShortcutAgreesWithTheConversionsOfTheLocale) {
  struct Body {
    std::string bytes, utf8_rest, c_rest;
  };
  const std::string nul("nul\0inside", 10), zs(1000, 'z');
  const std::vector<Body> bodies = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {nul, nul, nul},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", ""},
      {"\xef\xbf\xbf", "\xef\xbf\xbf", ""},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", ""},
      {zs, zs, zs},
  };
  const struct {
    int32_t type;
    const char* prefix;
    bool na;  // the body is dropped for "na"
  } types[] = {{0, "?", false},     {1, "AgentEvent", false},
               {4, "ImDone", true}, {12, "AcInventoryCompleted", false},
               {16, "?", false},    {23, "Adc", false}};
  for (const char* name : {"C.UTF-8", "C"}) {
    ScopedLocale locale(name);
    const bool utf8 = std::string(name) == "C.UTF-8";
    for (const auto& type : types) {
      for (const Body& body : bodies) {
        SCOPED_TRACE(std::string(name) + " type " + std::to_string(type.type) + " body " +
                     testing::PrintToString(body.bytes.substr(0, 20)));
        QvAmEvtHdr hdr = header(type.type, "vm-1");
        hdr.data_len = static_cast<uint32_t>(body.bytes.size());
        const std::string line =
            do_evt(hdr, body.bytes.data(), static_cast<int>(body.bytes.size()));
        EXPECT_EQ(line, std::string("vm-1 ") + type.prefix + " " +
                            (type.na ? "na"
                             : utf8  ? body.utf8_rest
                                     : body.c_rest));
        EXPECT_EQ(line, qvam::render_via_locale_conversion(hdr, body.bytes.data(),
                                                           static_cast<int>(body.bytes.size())));
      }
    }
  }
}

// Bodies of ASCII with one sequence placed around the places where the check of a body steps
// by words (8 and 32 bytes): a valid sequence passes byte for byte, an invalid one empties the
// body, wherever it lies, as the locale's own decoding does. A code point above U+10FFFF is left
// to the conversions of the text library: the C library of C.UTF-8 decodes F4 90 80 80 as
// U+110000 and encodes it back (checked first); a wide-character wxString holds that character,
// so the body is kept, while a UTF-8 wxString holds only Unicode scalar values, so the
// conversion fails and the body is empty.
TEST_F(EventRenderTest, SequencesAroundWordBoundariesOfTheBody) {
  {
    wchar_t wide[4] = {};
    ASSERT_EQ(std::mbstowcs(wide, "\xf4\x90\x80\x80", 4), 1u) << "the locale refuses it";
    ASSERT_EQ(static_cast<uint32_t>(wide[0]), 0x110000u);
    char back[8] = {};
    ASSERT_EQ(std::wcstombs(back, wide, sizeof back), 4u);
    ASSERT_EQ(std::string(back), "\xf4\x90\x80\x80");
  }
  enum Outcome { kept, emptied, beyond_unicode };
  const bool beyond_kept = !wxUSE_UNICODE_UTF8;
  struct Seq {
    std::string bytes;
    Outcome outcome;
  };
  const std::vector<Seq> seqs = {
      {"\xc3\xa9", kept},    {"\xe2\x82\xac", kept},    {"\xf0\x9f\x98\x80", kept},
      {"\x7f", kept},        {"\x80", emptied},         {"\xff", emptied},
      {"\xc3", emptied},     {"\xe2\x82", emptied},     {"\xc3\x28", emptied},
      {"\xc0\xaf", emptied}, {"\xed\xa0\x80", emptied}, {"\xf4\x90\x80\x80", beyond_unicode},
  };
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 31u, 32u, 33u, 40u, 63u, 64u, 65u, 100u}) {
    for (const Seq& seq : seqs) {
      for (size_t at : {size_t{0}, size_t{1}, size_t{6}, size_t{7}, size_t{8}, size_t{31},
                        size_t{32}, size_t{33}, len - 1, len}) {
        if (at > len) continue;
        std::string body(len, 'q');
        body.insert(at, seq.bytes);
        SCOPED_TRACE("length " + std::to_string(len) + " at " + std::to_string(at) + " " +
                     seq.bytes);
        // A buffer of exactly the body's size, so that a read past its end shows under ASan.
        const std::vector<char> exact(body.begin(), body.end());
        QvAmEvtHdr hdr = header(QvAmEvtHdr::agent_event, "u");
        hdr.data_len = static_cast<uint32_t>(exact.size());
        const std::string line = do_evt(hdr, exact.data(), static_cast<int>(exact.size()));
        const bool keeps = seq.outcome == kept || (seq.outcome == beyond_unicode && beyond_kept);
        EXPECT_EQ(line, "u AgentEvent " + (keeps ? body : std::string()));
        EXPECT_EQ(line, qvam::render_via_locale_conversion(hdr, exact.data(),
                                                           static_cast<int>(exact.size())));
      }
    }
  }
}

// What the "C" locale changes: ASCII is the same; non-ASCII bodies cannot be decoded and give
// an empty body; a non-ASCII uuid cannot be encoded and its characters become '?', so that the
// event still comes out as a line.
TEST_F(EventRenderTest, TheCLocale) {
  struct Case {
    const char* uuid;
    std::string body;
    std::string utf8_line, c_line;
  };
  const std::vector<Case> cases = {
      {"vm-42", "abc", "vm-42 AcEvent abc", "vm-42 AcEvent abc"},
      {"vm-42", "caf\xc3\xa9", "vm-42 AcEvent caf\xc3\xa9", "vm-42 AcEvent "},
      {"vm-\xc3\xa9", "abc", "vm-\xc3\xa9 AcEvent abc", "vm-? AcEvent abc"},
      {"vm-\xc3\xa9", "\xc3\xa9", "vm-\xc3\xa9 AcEvent \xc3\xa9", "vm-? AcEvent "},
      {"vm-42", "ab\xff", "vm-42 AcEvent ", "vm-42 AcEvent "},
  };
  for (const Case& c : cases) {
    // The parentheses make the inner part a std::string first; two plain C strings cannot be
    // added.
    SCOPED_TRACE(c.uuid + (" " + c.body));
    EXPECT_EQ(render(QvAmEvtHdr::ac_event, c.uuid, c.body), c.utf8_line);
    // The order matters: the line above renders under the fixture's C.UTF-8, and this switch lasts
    // to the end of the iteration, so the next case starts in C.UTF-8 again. In "C" the two bytes
    // of \xc3\xa9 in a uuid become one '?', since they are one character.
    ScopedLocale plain("C");
    EXPECT_EQ(render(QvAmEvtHdr::ac_event, c.uuid, c.body), c.c_line);
  }
}

TEST_F(EventRenderTest, TracesTheEventTheUnexpectedTypeAndTheLine) {
  TraceCapture traces;
  render(QvAmEvtHdr::ac_event, "vm-42", "abc");
  render(16, nullptr, "x", true);
  render(QvAmEvtHdr::am_event, "bad\xff", "y");
  // An ordinary event gives two traces; an unexpected type adds one between them. The uuid that is
  // not UTF-8 is traced as empty, which leaves a trailing space in one message and two spaces
  // after the arrow in the other.
  const std::vector<std::string> expected = {
      "CAntiMalware do_evt(): received event with type code 7 uuid vm-42",
      "got event -> vm-42 AcEvent abc",
      "CAntiMalware do_evt(): received event with type code 16 uuid 0",
      "CAntiMalware do_evt(): unexpected type code 16",
      "got event -> 0 ? x",
      "CAntiMalware do_evt(): received event with type code 2 uuid ",
      "got event ->  Am y",
  };
  EXPECT_EQ(traces.messages(), expected);
  for (const TraceRecord& r : traces.records()) {
    EXPECT_EQ(r.function, "do_evt");
    EXPECT_EQ(r.file, "qva/plugins/am/qvam/amInterface");
  }
}

TEST(EventWire, HeaderFieldsAtTheirOffsets) {
  QvAmEvtHdr hdr;
  // The length and the values set below have four different bytes or a lone high and low bit, so a
  // swapped byte order or a shifted field would show.
  ASSERT_TRUE(qvam::make_evt_hdr(QvAmEvtHdr::im_event_fq, "vm-7", 0x01020304, &hdr));
  hdr.seq = 0xa1a2a3a4;
  hdr.flags = 0x80000001;
  unsigned char raw[qvam::kEvtHdrSize];
  qvam::encode_evt_hdr(hdr, raw);
  EXPECT_EQ(qvam::get_u32(raw + 4), 0xa1a2a3a4u);
  EXPECT_EQ(qvam::get_i32(raw + 8), 20);
  // The uuid fills bytes 12 to 59, and its 44 unused bytes must be zero, not left over from the
  // stack.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 12), 48), "vm-7" + std::string(44, '\0'));
  EXPECT_EQ(qvam::get_u32(raw + 60), 0x01020304u);
  EXPECT_EQ(qvam::get_u32(raw + 64), 0x80000001u);

  QvAmEvtHdr back;
  // One byte less than the 68 of a header is refused.
  EXPECT_FALSE(qvam::decode_evt_hdr(raw, 67, &back));
  ASSERT_TRUE(qvam::decode_evt_hdr(raw, sizeof raw, &back));
  // Compares the whole structure, so the member in the first four bytes, not checked by itself
  // above, has to survive the round trip too.
  EXPECT_EQ(std::memcmp(&back, &hdr, sizeof hdr), 0);
}

TEST(EventWire, MakeHeaderUuidRules) {
  QvAmEvtHdr hdr;
  ASSERT_TRUE(qvam::make_evt_hdr(1, nullptr, 0, &hdr));
  EXPECT_EQ(hdr.flags, QvAmEvtHdr::kGlobal);
  EXPECT_EQ(qvam::evt_uuid_len(hdr), 0u);
  const std::string full(48, 'a');
  // 48 bytes fill the field completely with no room for a NUL, so the length must come from the
  // field's size. One byte more is refused, not cut.
  ASSERT_TRUE(qvam::make_evt_hdr(1, full.c_str(), 0, &hdr));
  EXPECT_EQ(hdr.flags, 0u);
  EXPECT_EQ(qvam::evt_uuid_len(hdr), 48u);
  EXPECT_FALSE(qvam::make_evt_hdr(1, std::string(49, 'a').c_str(), 0, &hdr));
}

TEST(EventNames, TableAndInvalidNames) {
  qvam::fill_event_names();
  qvam::fill_event_names();  // filling again changes nothing
  // The names do not follow the rendering. Types 2 and 17 share "agent_event" with type 1; 9, 15,
  // 22 and 23 have a prefix of their own in a line but are "Invalid" here; 16 has a name although
  // do_evt calls it unexpected.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Invalid"},
      {1, "agent_event"},
      {2, "agent_event"},
      {3, "im_events"},
      {4, "im_scan_complete"},
      {5, "hbx_event"},
      {6, "Invalid"},
      {7, "ac_event"},
      {8, "ac_scan_complete"},
      {9, "Invalid"},
      {15, "Invalid"},
      {16, "sensor_set_xdr_config"},
      {17, "agent_event"},
      {18, "ImBaselineScanCompleted"},
      {19, "ImScanForChangesComplete"},
      {20, "IMEventFQ"},
      {21, "ImPartialBaselineScanCompleted"},
      {22, "Invalid"},
      {23, "Invalid"},
      {24, "Invalid"},
      {40, "Invalid"},
      {-1, "Invalid"},
      {INT_MIN, "Invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvam::evt_name(c.first), c.second) << c.first;
}

}  // namespace
