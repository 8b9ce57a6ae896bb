// The global configuration file: the command channel's time-out, the file's directory by
// application name, and silence when the file is missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdio>
#include <string>

#include "amInterface.h"
#include "capture.h"
#include "qvacore/dom.h"
#include "qvam/global_config_file.h"

using QvaPluginAm::global_config_path;
using QvaPluginAm::load_global_config_timeout;

namespace {

// Checks how the command channel's time-out is loaded from a configuration file on disk into a
// process-wide variable. The tests write or remove the file in one of two directories, call the
// loader and read the variable. Which directory counts depends on an application name held by the
// CDom agent, with this one used when there is no agent. Because files, agent and variable outlive
// a test, SetUp removes the files and TearDown destroys the agent and puts 600 back.
const char kQvDir[] = "/var/opt/qv_agent/am";
const char kZimaDir[] = "/var/opt/Korvane/zim_agent/am";

void make_dirs(const std::string& path) {
  // Creates the parents from the top down: for "/var/opt" it tries "/", then "/var", and the whole
  // path follows after the loop. Results are ignored, since a directory that exists already is
  // fine.
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// Replaces any earlier content. A failed ASSERT in here leaves only this helper, not the test that
// called it.
void write_file(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  std::fputs(content.c_str(), file);
  std::fclose(file);
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests delete and overwrite files under /var/opt, so they refuse to start unless the
    // environment declares it private. A fatal failure here skips the test body.
    ASSERT_STREQ(std::getenv("QVSP_HERMETIC"), "1") << "needs the private /var/opt";
    make_dirs(kQvDir);
    make_dirs(kZimaDir);
    unlink((std::string(kQvDir) + "/amgblcfg.xml").c_str());
    unlink((std::string(kZimaDir) + "/amgblcfg.xml").c_str());
  }
  void TearDown() override {
    QvaCore::CDom::DestroyAgent();
    timeoutQvamCommandChannel = 600;
  }
};

TEST_F(ConfigFile, TimeOutComesFromTheRootAttributeWhenPositive) {
  struct Case {
    // Null and "" are different cases: no file at all, and a file that exists but is empty.
    const char* content;  // null: no file
    int timeout;
  } cases[] = {
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"30\"/>", 30},
      {"<?xml version=\"1.0\"?>\n<AmGlobalConfig hostName=\"h\" timeoutQvamCommandChannel=\"1\">"
       "<KiteSetting/></AmGlobalConfig>",
       1},
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"0\"/>", 600},
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"-5\"/>", 600},
      {"<AmGlobalConfig hostName=\"h\"/>", 600},
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"thirty\"/>", 600},
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"99999999999\"/>", 600},
      {"<AmGlobalConfig timeoutQvamCommandChannel=\"30\">", 600},  // malformed
      {"<AmSecurityConfig timeoutQvamCommandChannel=\"30\"/>", 600},
      {"", 600},
      {nullptr, 600},
  };
  const std::string path = std::string(kQvDir) + "/amgblcfg.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Removes the file of the case before, without which the null case would read old content.
    unlink(path.c_str());
    if (c.content) write_file(path, c.content);
    // Neither the default nor an expected value, so a result of 600 proves that the loader wrote
    // the default and did not just leave the variable alone. That covers 0, negative numbers,
    // non-numbers, a value too large for an int, malformed XML and a wrong root element.
    timeoutQvamCommandChannel = 123;
    load_global_config_timeout();
    EXPECT_EQ(timeoutQvamCommandChannel, c.timeout);
  }
}

TEST_F(ConfigFile, DirectoryFollowsTheShortApplicationName) {
  // Both files exist with different numbers, so the value loaded tells which directory was read.
  write_file(std::string(kQvDir) + "/amgblcfg.xml",
             "<AmGlobalConfig timeoutQvamCommandChannel=\"11\"/>");
  write_file(std::string(kZimaDir) + "/amgblcfg.xml",
             "<AmGlobalConfig timeoutQvamCommandChannel=\"22\"/>");

  QvaCore::CDom* dom = QvaCore::CDom::CreateAgent();
  dom->SetWxString(wxT("app.name.effective.short"), wxT("zima"));
  EXPECT_EQ(global_config_path(), wxT("/var/opt/Korvane/zim_agent/am/amgblcfg.xml"));
  load_global_config_timeout();
  EXPECT_EQ(timeoutQvamCommandChannel, 22);

  dom->SetWxString(wxT("app.name.effective.short"), wxT("qva"));  // looked up at every call
  load_global_config_timeout();
  EXPECT_EQ(timeoutQvamCommandChannel, 11);

  // Without an agent there is no name to look up, and the path falls back to the qv_agent
  // directory.
  QvaCore::CDom::DestroyAgent();
  EXPECT_EQ(global_config_path(), wxT("/var/opt/qv_agent/am/amgblcfg.xml"));
  load_global_config_timeout();
  EXPECT_EQ(timeoutQvamCommandChannel, 11);
}

TEST_F(ConfigFile, FileThatDisappearsGivesTheDefaultAgain) {
  const std::string path = std::string(kQvDir) + "/amgblcfg.xml";
  write_file(path, "<AmGlobalConfig timeoutQvamCommandChannel=\"45\"/>");
  load_global_config_timeout();
  EXPECT_EQ(timeoutQvamCommandChannel, 45);
  unlink(path.c_str());
  // The 45 loaded before must not be kept when the file is gone.
  load_global_config_timeout();
  EXPECT_EQ(timeoutQvamCommandChannel, 600);
}

TEST_F(ConfigFile, MissingOrUnreadableFileWritesNothingToTheLog) {
  testing_support::LogCapture log;
  load_global_config_timeout();  // no file
  const std::string path = std::string(kQvDir) + "/amgblcfg.xml";
  // The path exists but cannot be read as a file, which takes a different way to failure than a
  // missing one.
  mkdir(path.c_str(), 0755);  // a directory where the file should be
  load_global_config_timeout();
  // Removed before the checks, because the unlink in SetUp cannot remove a directory and later
  // tests need the name for a file.
  rmdir(path.c_str());
  // The message after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(log.records().empty()) << log.records().front().text;
  EXPECT_EQ(timeoutQvamCommandChannel, 600);

  // The log is on again afterwards.
  EXPECT_TRUE(wxLog::IsEnabled());
  // Also proves that the capture records errors at all, without which the empty list above would
  // mean nothing.
  wxLogError("after the read");
  EXPECT_TRUE(log.contains(wxLOG_Error, "after the read"));
}

TEST_F(ConfigFile, LogThatWasOffStaysOff) {
  // The loader must put back the state it found, not simply switch logging on when it finishes.
  wxLog::EnableLogging(false);
  load_global_config_timeout();
  EXPECT_FALSE(wxLog::IsEnabled());
  // Later tests in the same process depend on logging.
  wxLog::EnableLogging(true);
}

}  // namespace
