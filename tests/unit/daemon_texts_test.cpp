// Texts that come from the daemon are strict UTF-8 at every site that decodes them: forms that a
// lax decoder takes (an overlong "/" that would add a path step, an overlong NUL, an overlong euro
// sign, an encoded surrogate, a value above U+10FFFF) give an empty text, never a changed one.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "amInterface.h"
#include "fake_daemon.h"
#include "qvam/link.h"
#include "qvam/utf8.h"

using namespace testing_support;

namespace {

class DaemonTexts : public ::testing::Test {
 protected:
  void SetUp() override { qvam_set_scanmode(QVAM_SCANMODE_NOKITE); }
  void TearDown() override { qvam_set_scanmode(QVAM_SCANMODE_DISABLE); }
};

struct Site {
  const char* name;
  bool nul_terminated;  // the reply carries the text and its NUL
  // Runs the command; its result and the text it gave, as UTF-8.
  std::function<int(std::string*)> call;
};

const Site kSites[] = {
    {"im_get_baseline", true,
     [](std::string* text) {
       std::wstring file = L"before";
       const int result = qvam_im_get_baseline(1, 2, 3, 4, file);
       *text = qvam::utf8_of(file);
       return result;
     }},
    {"get_inventory", true,
     [](std::string* text) {
       std::wstring file = L"before";
       const int result = qvam_get_inventory(1, 2, 3, file);
       *text = qvam::utf8_of(file);
       return result;
     }},
    {"recommendation_scan", false,
     [](std::string* text) {
       wxString request = wxT("{}"), response = wxT("before");
       const int result = qvam_recommendation_scan("vm-1", request, response);
       *text = qvam::utf8_of_wx(response);
       return result;
     }},
    {"get_blp_drivers_status", false,
     [](std::string* text) {
       *text = qvam::utf8_of_wx(qvam_get_blp_drivers_status());
       return 0;
     }},
};

TEST_F(DaemonTexts, EverySiteDecodesStrictly) {
  struct Form {
    const char* name;
    std::string bytes;
    std::string text;  // what the site gives
  } forms[] = {
      {"valid", "/var/r\xc3\xa9gle \xe2\x82\xac \xf0\x9f\x98\x80",
       "/var/r\xc3\xa9gle \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"highest scalar value", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"overlong slash", "..\xe0\x80\xaf..", ""},
      {"overlong NUL", "a\xe0\x80\x80z", ""},
      {"overlong euro sign", "\xf0\x82\x82\xac", ""},
      {"encoded surrogate", "x\xed\xa0\x80", ""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", ""},
      {"cut sequence", "ab\xe2\x82", ""},
  };
  for (const Site& site : kSites) {
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(site.name) + ", " + form.name);
      FakeDaemon daemon;
      daemon.reply_always(
          ok(0, site.nul_terminated ? form.bytes + std::string(1, '\0') : form.bytes));
      std::string text = "unset";
      EXPECT_EQ(site.call(&text), 0);
      EXPECT_EQ(text, form.text);
    }
  }
}

}  // namespace
