#pragma once

#include <cstdint>

#include "qvacore/export.h"

namespace QvaCore {

// Wall-clock time in milliseconds since the epoch.
QVACORE_EXPORT int64_t TimeNowMillis();

// Host and test side: makes TimeNowMillis return what `source` returns; null restores the clock.
QVACORE_EXPORT void SetTimeSource(int64_t (*source)());

}  // namespace QvaCore
