// Trace records of texts that are not valid UTF-8: the bytes show as escapes, the record is
// written whole, and wxWidgets has nothing to complain about on standard error.

#include "qvacore/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "amInterface.h"
#include "capture.h"
#include "fake_daemon.h"
#include "qvam/trace.h"

using namespace testing_support;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TraceTexts, BytesThatAreNotUtf8ShowAsEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"ascii", "plain text", "plain text"},
      {"UTF-8", "r\xc3\xa9gle \xe2\x82\xac \xf4\x8f\xbf\xbf",
       "r\xc3\xa9gle \xe2\x82\xac \xf4\x8f\xbf\xbf"},
      {"a backslash stays", "C:\\xF4\\dir", "C:\\xF4\\dir"},
      {"above U+10FFFF", "vm-\xf4\x90\x80\x80", "vm-\\xF4\\x90\\x80\\x80"},
      {"overlong slash", "..\xe0\x80\xaf..", "..\\xE0\\x80\\xAF.."},
      {"encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"lone bytes among valid text", "\xc3\xa9\xff\xc3\xa9\x80", "\xc3\xa9\\xFF\xc3\xa9\\x80"},
      {"a lead byte without its continuation", "\xc3(", "\\xC3("},
      {"cut at the end", "ab\xf0\x9f\x98", "ab\\xF0\\x9F\\x98"},
  };
  TraceCapture traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.clear();
    AM_TRACE("%s", c.text.c_str());
    ASSERT_EQ(traces.messages().size(), 1u);
    EXPECT_EQ(traces.messages()[0], c.message);
  }
}

// The library's own file sink, with standard error captured: a uuid and a reply text of the
// daemon that are not UTF-8 reach the file as escapes, and nothing is printed.
TEST(TraceTexts, RecordsOfBadTextsReachTheFileAndStandardErrorStaysQuiet) {
  const std::string dir = ::testing::TempDir();
  const std::string trace_path = dir + "/trace_test.trace";
  const std::string err_path = dir + "/trace_test.stderr";
  std::remove(trace_path.c_str());
  // The file is opened when the first record goes to it: no record of this program did before.
  ASSERT_EQ(setenv("QVA_TRACE_FILE", trace_path.c_str(), 1), 0);

  const int saved_err = dup(STDERR_FILENO);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved_err, 0);
  ASSERT_GE(err, 0);
  ASSERT_EQ(dup2(err, STDERR_FILENO), STDERR_FILENO);
  close(err);
  {
    FakeDaemon daemon;
    QvaCore::SetTraceComponents(L"AM");
    qvam_set_scanmode(QVAM_SCANMODE_NOKITE);
    qvam_scan_enqueue_scheduled("vm-\xf4\x90\x80\x80");
    daemon.reply_always(ok(0, std::string("..\xe0\x80\xaf..\0", 8)));
    std::wstring file = L"kept";
    EXPECT_EQ(qvam_im_get_baseline(1, 2, 3, 4, file), 0);
    EXPECT_EQ(file, L"");
    qvam_set_scanmode(QVAM_SCANMODE_DISABLE);
    QvaCore::SetTraceComponents(L"");
  }
  fflush(stderr);
  dup2(saved_err, STDERR_FILENO);
  close(saved_err);

  EXPECT_EQ(read_file(err_path), "");
  const std::string records = read_file(trace_path);
  EXPECT_NE(records.find(": uuid=vm-\\xF4\\x90\\x80\\x80 sent request "), std::string::npos)
      << records;
  EXPECT_NE(records.find(" qvam_im_get_baseline: get im baseline with lastItemId(1), lastTime(2), "
                         "limit(3), entityType(4), baselineFile(..\\xE0\\x80\\xAF..)\n"),
            std::string::npos)
      << records;
}

}  // namespace
