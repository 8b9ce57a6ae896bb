#pragma once

// Captures trace records and wx log records for the duration of a test.

#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct TraceRecord {
  std::string component, file, function, message;
  int line = 0;
};

// Enables tracing of "AM" and collects every record while it lives.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<TraceRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  static void sink(void* self, const wxString& component, const char* file, int line,
                   const char* function, const wxString& message);
  mutable std::mutex mutex_;
  std::vector<TraceRecord> records_;
};

struct LoggedLine {
  wxLogLevel level;
  std::string text;
};

// Collects wx log records (errors, warnings, system errors) while it lives: the message as the
// code logged it, with the system error appended as " (error N: description)".
class LogCapture : public wxLog {
 public:
  LogCapture();
  ~LogCapture() override;
  std::vector<LoggedLine> records() const;
  bool contains(wxLogLevel level, const std::string& text_prefix) const;

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

 private:
  wxLog* previous_;
  mutable std::mutex mutex_;
  std::vector<LoggedLine> records_;
};

// Number of open descriptors of this process.
int open_fd_count();

}  // namespace testing_support
