#pragma once

// Process-wide bookkeeping for the agent's scripts: 24 statistics slots, the list of open
// on-demand scan requests and the scan metrics counters. Everything lives in memory, is shared
// by all Lua states of the process and is never reset.

#include <wx/thread.h>

#include "export.h"

// Guards the statistics slots (recursive). Native code may hold it around several IncStatVar
// calls to make them appear together to GetStatsAll.
QVSP_EXPORT extern wxCriticalSection StatsCS;

// Adds `amount` to statistics slot `index` (0 to 23) and marks the slot as set; any other index
// is ignored.
QVSP_EXPORT void IncStatVar(int index, int amount);

namespace qvsp {

inline constexpr int kStatSlots = 24;
// How long an on-demand scan request stays open after its last insert or refresh.
inline constexpr long long kOdsRequestLifetimeMs = 10000;
inline constexpr int kMaxOdsRequests = 10;
// insert_ods_req's answer when the list is full; also the daemon's "too many instances" code.
inline constexpr int kOdsTooManyRequests = 248;

}  // namespace qvsp
