// Lua set_config sends, byte for byte, what the wide road gives for the same text: strict UTF-8
// decoding (the empty text otherwise), FromXML of the wide text, the expansion of both scan
// lists, toString and its UTF-8.

#include <gtest/gtest.h>

#include <cstring>
#include <lua.hpp>
#include <string>

#include "SLB3/dom.h"
#include "config/vm_config.h"
#include "config_push.h"
#include "fake_daemon.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvam/amInterface.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

// Gives each test a new Lua state and a new agent object, with set_config reachable as
// qvam.set_config and the agent as the global dom.
class SetConfigBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
    timeoutQvamCommandChannel = 600;
    L = luaL_newstate();
    luaL_openlibs(L);
    // The entries are registered into the table on top of the stack; lua_setglobal then pops it
    // and gives it the name the script uses.
    lua_newtable(L);
    qvsp::register_config_push_entries(L);
    lua_setglobal(L, "qvam");
    dom = QvaCore::CDom::CreateAgent();
    SLB3::Push(L, dom);
    lua_setglobal(L, "dom");
    // The values test encoding and escaping: non-ASCII letters, characters that XML must escape,
    // and a variable whose value is its own name.
    dom->EnvSet("HOME", "/home/\xC3\xA9t\xC3\xA9");
    dom->EnvSet("WINDIR", "C:\\Windows&<>\"");
    dom->EnvSet("SELF", "SELF");
  }
  void TearDown() override {
    // The state goes first, because it still holds the reference to the agent pushed in SetUp.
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

}  // namespace
