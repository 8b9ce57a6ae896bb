#pragma once

#include <wx/string.h>

#include "qvacore/export.h"

namespace QvaCore {

// Whether trace records of `component` are wanted. Costs no allocation; the answer can change at
// run time. Enabled components come from QVA_TRACE (comma-separated, "*" for all, unset for none)
// unless a host set them with SetTraceComponents.
QVACORE_EXPORT bool LogTraceIsEnabled(const wchar_t* component);

// Writes one record "<component> <file>:<line> <function>: <message>" (a trailing newline of the
// message dropped) to QVA_TRACE_FILE (appended) or standard error.
QVACORE_EXPORT void LogTrace(const wxString& component, const char* file, int line,
                             const char* function, const wxString& message);

// Host side: replaces the enabled components ("AM,UI", "*", or "" for none).
QVACORE_EXPORT void SetTraceComponents(const wchar_t* components);

// Host side: receives every record instead of the file; null restores the file sink.
using TraceSink = void (*)(void* context, const wxString& component, const char* file, int line,
                           const char* function, const wxString& message);
QVACORE_EXPORT void SetTraceSink(TraceSink sink, void* context);

}  // namespace QvaCore
