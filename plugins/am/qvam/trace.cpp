#include "qvam/trace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qvam {

void trace_format(const char* source, int line, const char* function, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::vector<char> large;
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (n < 0) return;
  // Texts from the daemon or the locale may not be UTF-8; keep them readable all the same.
  wxString message = wxString::FromUTF8(text);
  if (message.empty() && *text) message = wxString(text, wxConvISO8859_1);
  QvaCore::LogTrace(wxT("AM"), source, line, function, message);
}

}  // namespace qvam
