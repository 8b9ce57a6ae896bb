#pragma once

// Tracing of the daemon link under the component "AM". The message is composed only when the
// agent core library says the component is enabled; formats are checked by the compiler.

#include "qvacore/trace.h"

namespace qvam {

inline constexpr char kAmInterfaceSource[] = "qva/plugins/am/qvam/amInterface";
inline constexpr char kAmPluginSource[] = "qva/plugins/am/am-plugin";

// Formats and writes one "AM" record. Prefer the macros, which skip the call when tracing is off.
void trace_format(const char* source, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qvam

#define QV_TRACE_AT(source, function, ...)                                 \
  do {                                                                     \
    if (QvaCore::LogTraceIsEnabled(L"AM"))                                 \
      ::qvam::trace_format((source), __LINE__, (function), __VA_ARGS__);   \
  } while (0)

// A record of the daemon link, named after the enclosing function.
#define AM_TRACE(...) QV_TRACE_AT(::qvam::kAmInterfaceSource, __func__, __VA_ARGS__)
// A record of the daemon link written on behalf of the function `name`.
#define AM_TRACE_AS(name, ...) QV_TRACE_AT(::qvam::kAmInterfaceSource, (name), __VA_ARGS__)
// A record of the Lua module.
#define PLUGIN_TRACE(...) QV_TRACE_AT(::qvam::kAmPluginSource, __func__, __VA_ARGS__)
