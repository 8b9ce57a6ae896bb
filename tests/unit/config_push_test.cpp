// Configuration push: the Lua entries in an embedded Lua state against the fake daemon, and the
// placeholder expansion of the scan lists.

#include "config_push.h"

#include <gtest/gtest.h>
#include <wx/tokenzr.h>

#include <cstdio>
#include <fstream>
#include <lua.hpp>

#include "SLB3/dom.h"
#include "amInterface.h"
#include "capture.h"
#include "config/vm_config.h"
#include "fake_daemon.h"
#include "qvacore/dom.h"
#include "qvam/link.h"

using namespace testing_support;

namespace {

// Every test gets its own Lua state, with the push entries in the Lua global "qvam" and the agent
// Dom in "dom". Scan mode, command timeout and the file under /var/opt outlive a test, so SetUp
// and TearDown reset them; a new test that changes other process-wide state must restore it too.
class ConfigPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvam::fill_request_names();
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    // TearDown does not touch this variable, so this line is what stops a timeout set by one test
    // from reaching the next.
    timeoutQvamCommandChannel = 600;
    L = luaL_newstate();
    luaL_openlibs(L);
    // The table has to be on top of the stack when the entries are registered and still be there
    // afterwards, because lua_setglobal pops whatever is on top and names it.
    lua_newtable(L);
    qvsp::register_config_push_entries(L);
    lua_setglobal(L, "qvam");
    dom = QvaCore::CDom::CreateAgent();
    SLB3::Push(L, dom);
    lua_setglobal(L, "dom");
  }
  void TearDown() override {
    // The Lua state goes first, since its global "dom" still refers to the agent destroyed on the
    // next line.
    lua_close(L);
    QvaCore::CDom::DestroyAgent();
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    // Without this, the timeout written by one test could be read by a later one. The result is
    // ignored because many tests never create the file.
    std::remove("/var/opt/qv_agent/am/amgblcfg.xml");
  }

  // Runs `chunk` and returns its results as text, or "error: ..." when it raised one.
  std::string run(const std::string& chunk) {
    // A chunk that does not compile is not called, thanks to the short circuit. Either failure
    // leaves its message on top of the stack, and clearing the stack lets the next run count its
    // results from index 1.
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string error = std::string("error: ") + lua_tostring(L, -1);
      lua_settop(L, 0);
      return error;
    }
    std::string out;
    for (int i = 1; i <= lua_gettop(L); ++i) {
      if (i > 1) out += " ";
      // Three results 0, false, false become "0 false false". The conversion of a non-boolean
      // pushes its text onto the stack, and the pop below removes it again; otherwise lua_gettop
      // would grow with each turn and the loop would also visit the converted copies.
      out += lua_isboolean(L, i) ? (lua_toboolean(L, i) ? "true" : "false")
                                 : luaL_tolstring(L, i, nullptr);
      if (!lua_isboolean(L, i)) lua_pop(L, 1);
    }
    lua_settop(L, 0);
    return out;
  }

  // The unnamed stream is destroyed at the end of the statement, so the file is closed before the
  // caller goes on. The directory must exist already, as a stream creates none.
  void write_global_config(int timeout) {
    std::ofstream("/var/opt/qv_agent/am/amgblcfg.xml")
        << "<AmGlobalConfig timeoutQvamCommandChannel=\"" << timeout << "\"/>";
  }

  lua_State* L = nullptr;
  QvaCore::CDom* dom = nullptr;
};

TEST_F(ConfigPushTest, GlobalConfigFlagDefaultsAndTraces) {
  struct Case {
    const char* args;  // after the text
    int mode;          // scan mode that qvam_setup chose
    std::vector<std::string> traces;
  };
  // The optional arguments count by position: Smartscan, AM, AC, IM, Sensor, Device Control, Sap
  // feature. One that is absent or not a boolean leaves no trace, and a first argument of false is
  // what turns the mode from KITE to NOKITE.
  const Case cases[] = {
      {"", QVAM_SCANMODE_KITE, {}},
      {", 5, 'yes'", QVAM_SCANMODE_KITE, {}},  // not booleans: absent
      {", false", QVAM_SCANMODE_NOKITE, {"Smartscan boolean flag to 0"}},
      {", true, false, true, false, false, true, true",
       QVAM_SCANMODE_KITE,
       {"Smartscan boolean flag to 1", "AM enabled to 0", "AC enabled to 1", "IM enabled to 0",
        "Sensor enabled to 0", "Device Control enabled to 1", "Sap feature enabled to 1"}},
  };
  FakeDaemon daemon;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Created anew for each case, so the records of an earlier call cannot count towards this one.
    TraceCapture traces;
    EXPECT_EQ(run(std::string("return qvam.set_global_config('<AmGlobalConfig/>'") + c.args + ")"),
              "0 false false");
    EXPECT_EQ(qvam_get_scanmode(), c.mode);
    std::vector<std::string> flags;
    // Other functions may trace during the same call, so only the records of SetGlobalConfig are
    // compared.
    for (const auto& r : traces.records())
      if (r.function == "SetGlobalConfig") flags.push_back(r.message);
    EXPECT_EQ(flags, c.traces);
  }
  for (const auto& r : daemon.requests()) {
    EXPECT_EQ(r.hdr.code, QvAmRqHdr::set_global_config);
    EXPECT_EQ(r.hdr.flags, 1u);
    EXPECT_EQ(r.body, "<AmGlobalConfig/>");
  }
  EXPECT_EQ(run("return qvam.set_global_config(42)").substr(0, 6), "0 fals");  // a number is text
  EXPECT_NE(run("return qvam.set_global_config()").find("error: "), std::string::npos);
}

TEST_F(ConfigPushTest, UpdateComponentNeedsTheExactWord) {
  FakeDaemon daemon;
  struct Case {
    std::string body;
    int status;
    const char* expect;
  };
  // The second result is true just for the exact text: other case or one trailing space makes it
  // false. Status 3 comes back as the first result without changing the second.
  const Case cases[] = {
      {"UpdateComponent", 0, "0 true false"},
      {"UpdateComponent", 3, "3 true false"},
      {"updatecomponent", 0, "0 false false"},
      {"UpdateComponent ", 0, "0 false false"},
      {"", 0, "0 false false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    daemon.reply_always(ok(c.status, c.body));
    // The doubled backslash leaves the escape for Lua to turn into a NUL byte. A real NUL in the
    // C++ string would end the chunk early, because run passes it on by c_str().
    EXPECT_EQ(run("return qvam.set_global_config('<AmGlobalConfig/>\\0ignored')"), c.expect);
  }
  EXPECT_EQ(daemon.requests().back().body, "<AmGlobalConfig/>");  // up to the first NUL
}

TEST_F(ConfigPushTest, TheGlobalFileIsReadAgainOnlyAfterASend) {
  FakeDaemon daemon;
  write_global_config(30);
  // 77 is neither the 600 of SetUp nor the 30 in the file, so the value shows whether the file was
  // read.
  timeoutQvamCommandChannel = 77;
  // All features off: the scan mode is 0 and the guard stops the send.
  EXPECT_EQ(run("return qvam.set_global_config('<x/>', false, false)"), "0 false false");
  EXPECT_EQ(timeoutQvamCommandChannel, 77);
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_EQ(run("return qvam.set_global_config('<x/>')"), "0 false false");
  EXPECT_EQ(timeoutQvamCommandChannel, 30);
}

TEST_F(ConfigPushTest, SetConfigSendsThePluginsOwnPrinting) {
  FakeDaemon daemon;
  // With the mode left at DISABLE by SetUp the send would be skipped and no request would arrive.
  qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
  dom->EnvSet("HOME", "/root");
  EXPECT_EQ(run("return qvam.set_config(dom, 'vm-7', [[<AmSecurityConfig unknownAttr='1'>"
                "<ScanFileLists><ScanFileList id='1' name='f' items='${HOME}/scan,/tmp'/>"
                "</ScanFileLists></AmSecurityConfig>]])"),
            "0 false");
  // Invalid UTF-8: the printing of a default tree goes out. An overlong form is invalid too.
  EXPECT_EQ(run("return qvam.set_config(dom, 'vm-7', '<AmSecurityConfig \\xff/>')"), "0 false");
  // The bytes e0 80 b7 are a three-byte spelling of U+0037, the digit 7. A lenient decoder would
  // read tenantId 7 and print a different tree from the default one expected below.
  EXPECT_EQ(run("return qvam.set_config(dom, 'vm-7', '<AmSecurityConfig "
                "tenantId=\"\\xe0\\x80\\xb7\"/>')"),
            "0 false");
  auto got = daemon.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].hdr.code, QvAmRqHdr::set_config);
  EXPECT_EQ(got[0].uuid(), "vm-7");
  EXPECT_NE(got[0].body.find("items=\"/root/scan,/tmp\""), std::string::npos) << got[0].body;
  EXPECT_EQ(got[0].body.find("unknownAttr"), std::string::npos);
  QvaPluginAm::CAmVmConfig fresh;
  EXPECT_EQ(got[1].body, std::string(fresh.toString(false).utf8_str()));
  EXPECT_EQ(got[2].body, got[1].body);
}

TEST_F(ConfigPushTest, SetConfigChecksItsArguments) {
  FakeDaemon daemon;
  // A usable mode makes the empty request list below the work of the argument checks, not of the
  // scan mode guard.
  qvam_set_scanmode(QVAM_SCANMODE_KITE);
  for (const char* call : {"qvam.set_config(nil, 'u', '<x/>')", "qvam.set_config({}, 'u', '<x/>')",
                           "qvam.set_config('dom', 'u', '<x/>')"}) {
    EXPECT_NE(run(call).find("Dom object expected"), std::string::npos) << call;
  }
  EXPECT_NE(run("qvam.set_config(dom, nil, '<x/>')").find("error: "), std::string::npos);
  EXPECT_NE(run("qvam.set_config(dom, 'u')").find("error: "), std::string::npos);
  EXPECT_TRUE(daemon.requests().empty());
  qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
  TraceCapture traces;
  // A skipped send returns the same "0 false" as a successful one, so only the trace tells them
  // apart.
  EXPECT_EQ(run("return qvam.set_config(dom, 'u', '<AmSecurityConfig/>')"), "0 false");
  EXPECT_TRUE(traces.contains("KELT RPC is not ready, skip to send qvam_set_vm_config."));
}

// Expansion of one list element's items text.
struct Expansion {
  const char* items;
  // Passed to SetProtectingWindows. When true, the lower-case ${windir} finds WINDIR; when false
  // the same text stays as written.
  bool windows;
  const char* expect;
};

TEST_F(ConfigPushTest, PlaceholdersExpandFromTheAgentsEnvironment) {
  dom->EnvSet("HOME", "/root");
  dom->EnvSet("A", "/a");
  dom->EnvSet("B", "/b");
  // A variable whose value equals its own name is left unexpanded, just like one that is not set.
  dom->EnvSet("SELF", "SELF");
  dom->EnvSet("WINDIR", "C:\\Windows");
  dom->EnvSet("NEST", "${B}");
  // Values are inserted as they are, so /x/ before /b gives a double slash. In the case with NEST,
  // ${B} is replaced first and gives "/b,${NEST}", then ${NEST} gives "/b,${B}"; the reverse order
  // would end in "/b,/b".
  const Expansion cases[] = {
      {"${HOME}/scan,/tmp", false, "/root/scan,/tmp"},
      {"${A}/x/${B}", false, "/a/x//b"},
      {"${QVSP_NO_SUCH_VARIABLE}/a", false, "${QVSP_NO_SUCH_VARIABLE}/a"},
      {"${SELF}/a", false, "${SELF}/a"},
      {"${HOME}/x,${HOME}/x", false, "/root/x,/root/x"},
      {"${windir}\\x", true, "C:\\Windows\\x"},
      {"${windir}\\x", false, "${windir}\\x"},
      {"${}/x,${HOME", false, "${}/x,${HOME"},
      {"${a\tb}/${HOME}", false, "${a\tb}//root"},  // a control character ends no name
      {"", false, ""},
      // The expanded pieces replace their text in ascending order of the unexpanded piece, each
      // over the whole text as the earlier ones left it.
      {"${B},${NEST}", false, "/b,${B}"},
      {"${A},${A}x", false, "/a,/ax"},
      {",${A},,${B},", false, ",/a,,/b,"},
  };
  for (const Expansion& c : cases) {
    SCOPED_TRACE(c.items);
    // The Dom keeps this setting between cases, so each case sets it, false included.
    dom->SetProtectingWindows(c.windows);
    QvaPluginAm::CAmScanDirectoryLists lists;
    auto* element = new QvaPluginAm::CAmScanDirectoryList();
    element->m_items = wxString::FromUTF8(c.items);
    // Starting from null lets the last check see whether the expansion wrote the attribute: null
    // is cleared only when the text changed.
    element->SetAttributeNull(&element->m_items, true);
    lists.AddChild(element);
    qvsp::ExpandEnvVariable(dom, &lists);
    EXPECT_EQ(std::string(element->m_items.utf8_str()), c.expect);
    const bool expanded = std::string(c.items) != c.expect;
    EXPECT_EQ(element->IsAttributeNull(&element->m_items), !expanded);
  }
}

TEST_F(ConfigPushTest, ExpansionTraces) {
  dom->SetProtectingWindows(true);
  QvaPluginAm::CAmScanFileLists lists;
  auto* element = new QvaPluginAm::CAmScanFileList();
  element->m_items = "${nosuch}/a";
  lists.AddChild(element);
  TraceCapture traces;
  qvsp::ExpandEnvVariable(dom, &lists);
  // The order matters: the whole text once, then each piece followed by the variables found in it.
  // In Windows mode the name is looked up in upper case.
  EXPECT_EQ(traces.messages(),
            (std::vector<std::string>{"original paths: ${nosuch}/a", "current path: ${nosuch}/a",
                                      "environment variable: ${nosuch}, upper variable name: "
                                      "NOSUCH"}));
  for (const auto& r : traces.records()) {
    EXPECT_EQ(r.function, "ExpandEnvVariable");
    EXPECT_EQ(r.file, "qva/plugins/am/am-plugin");
  }
}

TEST_F(ConfigPushTest, ExpansionWalksThePiecesAsTheStringTokenizerGivesThem) {
  for (const char* items : {"", ",", ",,", "a", "a,,", ",a,,b,", "a,b", "x,,${"}) {
    SCOPED_TRACE(items);
    QvaPluginAm::CAmScanFileLists lists;
    auto* element = new QvaPluginAm::CAmScanFileList();
    element->m_items = items;
    lists.AddChild(element);
    std::vector<std::string> expected{std::string("original paths: ") + items};
    // The tokenizer itself supplies the expected pieces. In its default mode with a comma it keeps
    // leading and inner empty pieces but drops the trailing one, so ",a,,b," gives "", "a", "",
    // "b". The unfinished "${" must add no variable trace.
    wxStringTokenizer pieces(items, wxT(","));
    while (pieces.HasMoreTokens())
      expected.push_back("current path: " + pieces.GetNextToken().ToStdString());
    TraceCapture traces;
    qvsp::ExpandEnvVariable(dom, &lists);
    EXPECT_EQ(traces.messages(), expected);
  }
}

}  // namespace
