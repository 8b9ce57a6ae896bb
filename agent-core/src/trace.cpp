/*
 * Decides which components are traced and delivers records to a sink, a file or standard error.
 * The settings sit behind an atomic pointer that LogTraceIsEnabled reads without locking, while
 * sink_mutex serialises the output. LogTrace does not consult the settings itself, so a caller
 * that wants filtering asks LogTraceIsEnabled first.
 */
#include "qvacore/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace QvaCore {

namespace {

// Immutable once published; replaced whole so that readers never lock or allocate. Replaced
// settings are kept, since a reader may still be looking at them.
struct TraceSettings {
  bool all = false;
  std::vector<std::wstring> components;
};

TraceSettings* parse(const wchar_t* text) {
  auto* settings = new TraceSettings;
  std::wstring list = text ? text : L"";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L',', start);
    // The last item has no comma after it. For "AM,UI" the items end at 2 and 5; start then
    // becomes 6, past the size of 5, and the loop stops. Empty text gives one empty item, which is
    // dropped.
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    while (!item.empty() && item.front() == L' ') item.erase(item.begin());
    while (!item.empty() && item.back() == L' ') item.pop_back();
    if (item == L"*") {
      settings->all = true;
    } else if (!item.empty()) {
      settings->components.push_back(item);
    }
    start = end + 1;
  }
  return settings;
}

std::mutex settings_mutex;
// Never destroyed: a thread may still read replaced settings while the process exits.
std::vector<TraceSettings*>* retired = new std::vector<TraceSettings*>;

TraceSettings* from_environment() {
  const char* value = std::getenv("QVA_TRACE");
  return parse(wxString::FromUTF8(value ? value : "").wc_str());
}

std::atomic<TraceSettings*> settings{from_environment()};

std::mutex sink_mutex;
TraceSink sink = nullptr;
void* sink_context = nullptr;
int trace_fd = -1;

// The caller holds sink_mutex, which guards trace_fd. The first result is kept, the fallback to
// standard error included, so later changes to the variable have no effect.
int open_trace_file() {
  if (trace_fd >= 0) return trace_fd;
  const char* path = std::getenv("QVA_TRACE_FILE");
  if (path && *path) trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (trace_fd < 0) trace_fd = STDERR_FILENO;
  return trace_fd;
}

}  // namespace

bool LogTraceIsEnabled(const wchar_t* component) {
  const TraceSettings* current = settings.load(std::memory_order_acquire);
  if (current->all) return true;
  if (component == nullptr) return false;
  for (const std::wstring& name : current->components) {
    if (std::wcscmp(name.c_str(), component) == 0) return true;
  }
  return false;
}

void SetTraceComponents(const wchar_t* components) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  // The old settings go to `retired` instead of being deleted, because a lock-free reader may
  // still be walking them.
  retired->push_back(settings.exchange(parse(components), std::memory_order_acq_rel));
}

void SetTraceSink(TraceSink new_sink, void* context) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  sink = new_sink;
  sink_context = context;
}

void LogTrace(const wxString& component, const char* file, int line, const char* function,
              const wxString& message) {
  wxString text = message;
  if (text.EndsWith(wxT("\n"))) text.RemoveLast();
  std::lock_guard<std::mutex> lock(sink_mutex);
  if (sink) {
    // Runs with sink_mutex held, so a sink must not call LogTrace or SetTraceSink.
    sink(sink_context, component, file, line, function, text);
    return;
  }
  std::string record = std::string(component.utf8_str()) + ' ' + (file ? file : "") + ':' +
                       std::to_string(line) + ' ' + (function ? function : "") + ": " +
                       std::string(text.utf8_str()) + '\n';
  int fd = open_trace_file();
  const char* data = record.data();
  size_t left = record.size();
  // write may accept only part of the record, so the loop continues from the first unwritten byte;
  // on an error the rest is dropped.
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace QvaCore
