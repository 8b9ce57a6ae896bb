/*
 * Records trace output and wx log output in memory so that tests can assert on it. Each capture
 * object registers itself as the receiver in its constructor and is unregistered in its
 * destructor, so its lifetime bounds the recording. Incoming records are appended under the
 * object's mutex, and the lookups search a copy taken under that same mutex. A separate helper
 * counts descriptors through /proc.
 */
#include "capture.h"

#include <dirent.h>

#include "qvacore/trace.h"

namespace testing_support {

TraceCapture::TraceCapture() {
  QvaCore::SetTraceSink(&TraceCapture::sink, this);
  QvaCore::SetTraceComponents(L"AM");
}

TraceCapture::~TraceCapture() {
  // Reverses the constructor's order: the component filter is emptied first, and only then is the
  // sink that points at this object removed.
  QvaCore::SetTraceComponents(L"");
  QvaCore::SetTraceSink(nullptr, nullptr);
}

void TraceCapture::sink(void* self, const wxString& component, const char* file, int line,
                        const char* function, const wxString& message) {
  auto* capture = static_cast<TraceCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  // A null file or function becomes an empty string, because a std::string must not be built from
  // a null pointer.
  capture->records_.push_back({std::string(component.utf8_str()), file ? file : "",
                               function ? function : "", std::string(message.utf8_str()), line});
}

std::vector<TraceRecord> TraceCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> TraceCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

bool TraceCapture::contains(const std::string& message) const {
  for (const auto& r : records())
    if (r.message == message) return true;
  return false;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

LogCapture::LogCapture() { previous_ = wxLog::SetActiveTarget(this); }

LogCapture::~LogCapture() { wxLog::SetActiveTarget(previous_); }

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({level, std::string(msg.utf8_str())});
}

std::vector<LoggedLine> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool LogCapture::contains(wxLogLevel level, const std::string& text_prefix) const {
  // A text shorter than the prefix compares unequal, so it is no match.
  for (const auto& r : records())
    if (r.level == level && r.text.compare(0, text_prefix.size(), text_prefix) == 0) return true;
  return false;
}

int open_fd_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (struct dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    --count;  // the directory stream itself
  }
  return count;
}

}  // namespace testing_support
