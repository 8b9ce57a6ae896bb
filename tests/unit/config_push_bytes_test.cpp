// Lua set_config sends, byte for byte, what the wide road gives for the same text: strict UTF-8
// decoding (the empty text otherwise), FromXML of the wide text, the expansion of both scan
// lists, toString and its UTF-8. And what it sends for the odd texts, written out from the rules
// of parsing, expansion and printing: the default tree's printing with the values the text sets.

#include <gtest/gtest.h>

#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

#include "SLB3/dom.h"
#include "amInterface.h"
#include "config/vm_config.h"
#include "config_push.h"
#include "fake_daemon.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

class SetConfigBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
    timeoutQvamCommandChannel = 600;
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    qvsp::register_config_push_entries(L);
    lua_setglobal(L, "qvam");
    dom = QvaCore::CDom::CreateAgent();
    SLB3::Push(L, dom);
    lua_setglobal(L, "dom");
    // From UTF-8: the narrow constructor would follow the process's locale ("C" here) and give
    // an empty value.
    dom->EnvSet("HOME", wxString::FromUTF8("/home/\xC3\xA9t\xC3\xA9"));
    dom->EnvSet("WINDIR", "C:\\Windows&<>\"");
    dom->EnvSet("SELF", "SELF");
  }
  void TearDown() override {
    lua_close(L);
    QvaCore::CDom::DestroyAgent();
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  }

  // Calls set_config with `text` as it stands and returns its results.
  std::string set_config(const std::string& text) {
    // The text is passed as a global with an explicit length, so quotes, NUL and invalid bytes
    // reach the function without being escaped into the script.
    lua_pushlstring(L, text.data(), text.size());
    lua_setglobal(L, "text");
    if (luaL_dostring(L,
                      "local s, f = qvam.set_config(dom, 'vm-1', text) "
                      "return tostring(s) .. ' ' .. tostring(f)") != LUA_OK) {
      const std::string error = lua_tostring(L, -1);
      lua_settop(L, 0);
      return "error: " + error;
    }
    // Copied before the stack is cleared, since Lua may free the string once it is popped.
    const std::string out = lua_tostring(L, -1);
    lua_settop(L, 0);
    return out;
  }

  // The wide road, up to the first NUL as Lua strings are taken.
  std::string reference(const std::string& text) {
    QvaPluginAm::CAmVmConfig tree;
    // The result is ignored on purpose: for text that does not parse, whatever the tree then
    // prints is the expected body.
    tree.FromXML(qvsp::lua::from_utf8(text.c_str(), std::strlen(text.c_str())), nullptr);
    qvsp::ExpandEnvVariable(dom, &tree.scanFileLists);
    qvsp::ExpandEnvVariable(dom, &tree.scanDirectoryLists);
    return std::string(tree.toString(false).utf8_str());
  }

  lua_State* L = nullptr;
  QvaCore::CDom* dom = nullptr;
};

// Puts the same items into both kinds of list, so one text covers both expansions. The items stand
// between single quotes as raw XML and must not contain that quote.
std::string lists(const std::string& items) {
  return "<ScanFileLists><ScanFileList id='1' name='f' items='" + items +
         "'/></ScanFileLists><ScanDirectoryLists><ScanDirectoryList id='2' items='" + items +
         "'/></ScanDirectoryLists>";
}

// An array, so that sizeof sees past the embedded NUL; the row below subtracts 1 for the literal's
// own terminator.
constexpr char kWithNul[] = "<AmSecurityConfig tenantId='8'/>\0<ignored/>";

TEST_F(SetConfigBytesTest, SendsWhatTheWideRoadPrints) {
  std::string large = "<AmSecurityConfig tenantId='3'><ScanFileLists>";
  for (int i = 0; i < 3000; ++i)
    large += "<ScanFileList id='" + std::to_string(i) + "' items='${HOME}/" + std::to_string(i) +
             ",/tmp/&amp;x,${NOSUCH}/y'/>";
  large += "</ScanFileLists></AmSecurityConfig>";
  // Besides ordinary texts, the rows hold an unclosed element, an empty text and four kinds of
  // invalid UTF-8: a stray 0xFF, an overlong form, an encoded surrogate and a cut-off sequence.
  const std::string texts[] = {
      "<AmSecurityConfig tenantId='5' unknown='1'>" + lists("${HOME}/scan,/tmp,${HOME}/scan") +
          "</AmSecurityConfig>",
      "<AmSecurityConfig>" + lists("${windir}\\x,${SELF}/a,${A}/x/${HOME}") + "</AmSecurityConfig>",
      "<AmSecurityConfig>" + lists("\xEF\xBF\xBE${HOME}\x01,&#x1F600;&#10;\xF0\x9F\x98\x80") +
          "<ProtectionLoss version='\xEF\xBF\xBF' configID='ok'/></AmSecurityConfig>",
      "\xEF\xBB\xBF<?xml version='1.0'?><AmSecurityConfig tenantId='7'/>",
      std::string(kWithNul, sizeof kWithNul - 1),
      "<AmSecurityConfig tenantId='9' asyncFeedbackEnabled='maybe'/>",
      "<Other tenantId='1'/>",
      "<AmSecurityConfig tenantId='1'>",
      "",
      "<AmSecurityConfig tenantId='5'>\xFF</AmSecurityConfig>",
      "<AmSecurityConfig tenantId='5' name='\xE0\x80\xAF'/>",
      "<AmSecurityConfig tenantId='5' name='\xED\xA0\x80'/>",
      "<AmSecurityConfig tenantId='5'/>\xE2\x82",
      large,
  };
  // Shared by both passes, so its requests accumulate; `sent` therefore counts on across them and
  // is not reset.
  FakeDaemon daemon;
  size_t sent = 0;
  for (bool windows : {false, true}) {
    dom->SetProtectingWindows(windows);
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)) + (windows ? " windows" : ""));
      EXPECT_EQ(set_config(text), "0 false");
      const auto got = daemon.requests();
      // Exactly one request for each call, even for unparsable text. It has to hold before back()
      // is used.
      ASSERT_EQ(got.size(), ++sent);
      EXPECT_EQ(got.back().hdr.code, QvAmRqHdr::set_config);
      EXPECT_EQ(got.back().body, reference(text));
    }
  }
}

// ---- Expected texts from the rules ----

// The printing of a default tree, which the daemon receives for a text that is not taken (not
// strict UTF-8, not well-formed, another root, empty).
std::string default_printing() {
  QvaPluginAm::CAmVmConfig tree;
  return std::string(tree.toString(false).utf8_str());
}

// Where two texts first differ, with some context; empty when they are equal.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return std::string();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 60 ? 0 : at - 60;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(at) +
         "\n  got:  " + testing::PrintToString(got.substr(from, 160)) +
         "\n  want: " + testing::PrintToString(want.substr(from, 160));
}

// `text` with its only occurrence of `from` replaced by `to`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " twice";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string tenant(const std::string& printed, const std::string& id) {
  return with(printed, "<AmSecurityConfig tenantId=\"0\" ",
              "<AmSecurityConfig tenantId=\"" + id + "\" ");
}

// The two lists of lists(): a scan file list 1 named "f" and a scan directory list 2 without a
// name (printed with the empty default), both with the printed items text `items`.
std::string printed_lists(const std::string& printed, const std::string& items) {
  const std::string file =
      with(printed, "  <ScanFileLists/>\n",
           "  <ScanFileLists>\n    <ScanFileList id=\"1\" name=\"f\" items=\"" + items +
               "\"/>\n  </ScanFileLists>\n");
  return with(file, "  <ScanDirectoryLists/>\n",
              "  <ScanDirectoryLists>\n    <ScanDirectoryList id=\"2\" name=\"\" items=\"" + items +
                  "\"/>\n  </ScanDirectoryLists>\n");
}

// HOME is /home/été, WINDIR C:\Windows&<>", SELF SELF (its own name); names are case-sensitive,
// upper-cased first when the agent protects Windows; an unknown variable, or one whose value is
// its name, stays as it is. Texts are printed with & < > " tab, line feed and carriage return
// escaped and every other character as its UTF-8.
TEST_F(SetConfigBytesTest, SendsWhatTheRulesGiveForOddTexts) {
  const std::string home = "/home/\xC3\xA9t\xC3\xA9";
  const std::string none = default_printing();
  struct Case {
    std::string name, text;
    std::string linux, windows;  // the body sent, by the Dom's IsProtectingWindows
  };
  std::vector<Case> cases = {
      {"a placeholder twice, an unknown attribute",
       "<AmSecurityConfig tenantId='5' unknown='1'>" + lists("${HOME}/scan,/tmp,${HOME}/scan") +
           "</AmSecurityConfig>",
       printed_lists(tenant(none, "5"), home + "/scan,/tmp," + home + "/scan"), ""},
      {"case, a value that is its name, an unknown name",
       "<AmSecurityConfig>" + lists("${windir}\\x,${SELF}/a,${A}/x/${HOME}") +
           "</AmSecurityConfig>",
       printed_lists(none, "${windir}\\x,${SELF}/a,${A}/x/" + home),
       printed_lists(none, "C:\\Windows&amp;&lt;&gt;&quot;\\x,${SELF}/a,${A}/x/" + home)},
      {"references and a character beyond the BMP",
       "<AmSecurityConfig>" + lists("${HOME}/\xF0\x9F\x98\x80,&#x1F600;&#10;x&#9;y") +
           "</AmSecurityConfig>",
       printed_lists(none, home + "/\xF0\x9F\x98\x80,\xF0\x9F\x98\x80&#10;x&#9;y"), ""},
      // U+FFFE and U+0001 are no XML characters: the items text does not convert and keeps its
      // empty default; so does a version of U+FFFF, beside a configID that converts.
      {"U+FFFE, U+0001 and U+FFFF in values",
       "<AmSecurityConfig>" + lists("\xEF\xBF\xBE${HOME}\x01,&#x1F600;&#10;\xF0\x9F\x98\x80") +
           "<ProtectionLoss version='\xEF\xBF\xBF' configID='ok'/></AmSecurityConfig>",
       with(printed_lists(none, ""),
            "<ProtectionLoss version=\"\" engineUpdateTime=\"\" configID=\"\"",
            "<ProtectionLoss version=\"\" engineUpdateTime=\"\" configID=\"ok\""),
       ""},
      {"a byte order mark and a declaration",
       "\xEF\xBB\xBF<?xml version='1.0'?><AmSecurityConfig tenantId='7'/>", tenant(none, "7"), ""},
      {"a NUL ends the text", std::string(kWithNul, sizeof kWithNul - 1), tenant(none, "8"), ""},
      {"a flag that does not convert",
       "<AmSecurityConfig tenantId='9' asyncFeedbackEnabled='maybe'/>", tenant(none, "9"), ""},
      {"another root", "<Other tenantId='1'/>", none, ""},
      {"not well-formed", "<AmSecurityConfig tenantId='1'>", none, ""},
      {"empty", "", none, ""},
      {"a byte that is not UTF-8", "<AmSecurityConfig tenantId='5'>\xFF</AmSecurityConfig>", none,
       ""},
      {"an overlong form", "<AmSecurityConfig tenantId='5' name='\xE0\x80\xAF'/>", none, ""},
      {"a surrogate", "<AmSecurityConfig tenantId='5' name='\xED\xA0\x80'/>", none, ""},
      {"a sequence cut short", "<AmSecurityConfig tenantId='5'/>\xE2\x82", none, ""},
  };
  {
    std::string text = "<AmSecurityConfig tenantId='3'><ScanFileLists>", rows;
    for (int i = 0; i < 3000; ++i) {
      const std::string id = std::to_string(i);
      text += "<ScanFileList id='" + id + "' items='${HOME}/" + id + ",/tmp/&amp;x,${NOSUCH}/y'/>";
      rows += "    <ScanFileList id=\"" + id + "\" name=\"\" items=\"" + home + "/" + id +
              ",/tmp/&amp;x,${NOSUCH}/y\"/>\n";
    }
    text += "</ScanFileLists></AmSecurityConfig>";
    cases.push_back({"3000 lists", text,
                     with(tenant(none, "3"), "  <ScanFileLists/>\n",
                          "  <ScanFileLists>\n" + rows + "  </ScanFileLists>\n"),
                     ""});
  }
  FakeDaemon daemon;
  size_t sent = 0;
  for (bool windows : {false, true}) {
    dom->SetProtectingWindows(windows);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (windows ? " (windows)" : ""));
      EXPECT_EQ(set_config(c.text), "0 false");
      const auto got = daemon.requests();
      ASSERT_EQ(got.size(), ++sent);
      EXPECT_EQ(got.back().hdr.code, QvAmRqHdr::set_config);
      const std::string differs =
          difference(got.back().body, windows && !c.windows.empty() ? c.windows : c.linux);
      EXPECT_TRUE(differs.empty()) << differs;
    }
  }
}

}  // namespace
