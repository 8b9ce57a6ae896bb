#include "qvacore/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "xmlschema.h"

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

// QVA_TRACE as strict UTF-8; a value that is not valid UTF-8 enables nothing.
TraceSettings* from_environment() {
  const char* value = std::getenv("QVA_TRACE");
  const size_t length = value ? std::strlen(value) : 0;
  if (length == 0 || !xml_detail::strict_utf8(value, length)) return parse(L"");
  const std::wstring components = wxString::FromUTF8Unchecked(value, length).ToStdWstring();
  return parse(components.c_str());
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

// Appends the UTF-8 of a text. A wide character that is no Unicode scalar value (which a wide
// wxString can hold) is written as "\u{HHHH}" rather than lost.
void append_utf8(std::string& out, const wxString& text) {
#if wxUSE_UNICODE_UTF8
  const wxScopedCharBuffer bytes = text.utf8_str();  // the text's own bytes
  out.append(bytes.data(), bytes.length());
#else
  const wchar_t* wide = text.wc_str();
  const size_t length = text.length();
  for (size_t i = 0; i < length; ++i) {
    uint32_t c =
        sizeof(wchar_t) == 2 ? static_cast<uint16_t>(wide[i]) : static_cast<uint32_t>(wide[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      const uint32_t low = static_cast<uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%X}", static_cast<unsigned>(c));
      out += escape;
      continue;
    }
    char bytes[4];
    out.append(bytes, xml_detail::encode_utf8(c, bytes));
  }
#endif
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
    sink(sink_context, component, file, line, function, text);
    return;
  }
  std::string record;
  append_utf8(record, component);
  record += ' ';
  record += file ? file : "";
  record += ':';
  record += std::to_string(line);
  record += ' ';
  record += function ? function : "";
  record += ": ";
  append_utf8(record, text);
  record += '\n';
  int fd = open_trace_file();
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace QvaCore
