// The "C" locale's short road of the renderer: a line whose uuid and body are ASCII is copied as
// it is; one byte outside ASCII anywhere (in the words the check steps over or in the tail after
// them) sends the line through the conversions, which give an empty body or '?' for the uuid.
// Expected lines come from that rule; the conversions' own line is checked beside them.

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "qvam/event.h"
#include "qvam/event_wire.h"

namespace {

struct CLocale {
  CLocale() { std::setlocale(LC_ALL, "C"); }
  ~CLocale() { std::setlocale(LC_ALL, "C"); }
};

std::string render(const char* uuid, const std::string& body, int32_t type = 7) {
  QvAmEvtHdr hdr;
  EXPECT_TRUE(qvam::make_evt_hdr(type, uuid, static_cast<uint32_t>(body.size()), &hdr));
  // A buffer of the body's exact size, so that a read past its end shows under ASan.
  const std::vector<char> exact(body.begin(), body.end());
  const std::string line = qvam::do_evt(hdr, exact.data(), static_cast<int>(exact.size()));
  EXPECT_EQ(line,
            qvam::render_via_locale_conversion(hdr, exact.data(), static_cast<int>(exact.size())));
  return line;
}

TEST(EventRenderAscii, AsciiPassesAndAnyOtherByteEmptiesTheBodyWhereverItLies) {
  CLocale c;
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 200u}) {
    std::string ascii(len, ' ');
    for (size_t i = 0; i < len; ++i) ascii[i] = static_cast<char>(1 + i % 127);  // 0x01..0x7f
    SCOPED_TRACE("length " + std::to_string(len));
    EXPECT_EQ(render("vm-1", ascii), "vm-1 AcEvent " + ascii);
    for (size_t at = 0; at < len; ++at) {
      for (char high : {'\x80', '\xc3', '\xff'}) {
        std::string body = ascii;
        body[at] = high;
        SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(high)) + " at " +
                     std::to_string(at));
        EXPECT_EQ(render("vm-1", body), "vm-1 AcEvent ");
        EXPECT_EQ(render("vm-1", body, 4), "vm-1 ImDone na") << "a body the line drops";
      }
    }
  }
}

TEST(EventRenderAscii, TheUuidAndTheOddBytesOfTheRule) {
  CLocale c;
  struct Case {
    const char* uuid;  // null: global
    std::string body;
    int32_t type;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"vm-\xc3\xa9", "abc", 7, "vm-? AcEvent abc"},  // cannot be encoded: '?'
      {"vm-\xc3\xa9", "x", 4, "vm-? ImDone na"},
      {"vm\xff", "abc", 7, " AcEvent abc"},  // not UTF-8: an empty uuid text
      {nullptr, "abc", 2, "0 Am abc"},
      {"vm", std::string("nul\0inside", 10), 2, std::string("vm Am nul\0inside", 16)},
      {"vm", "\x7f\x01\t\n", 40, "vm ? \x7f\x01\t\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(render(k.uuid, k.body, k.type), k.line);
  }
}

}  // namespace
