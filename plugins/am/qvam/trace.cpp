#include "qvam/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvam/utf8.h"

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
  // Texts from the daemon, the callers or the locale may not be UTF-8: such bytes are shown as
  // escapes ("\xF4"), so that the record keeps them and stays valid text.
  const size_t length = std::strlen(text);  // a NUL that the format put in ends the message
  if (is_utf8(text, length)) {
    QvaCore::LogTrace(wxT("AM"), source, line, function, wx_of_utf8(text, length));
  } else {
    const std::string shown = utf8_escaped(text, length);
    QvaCore::LogTrace(wxT("AM"), source, line, function, wx_of_utf8(shown.data(), shown.size()));
  }
}

}  // namespace qvam
