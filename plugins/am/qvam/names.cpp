/*
 * Maps request codes to readable names through a table of atomic pointers indexed by code. The
 * constant rows are copied into that table by the fill function, and look-ups read only the table,
 * so before the fill every code gives "Invalid". Look-ups take no lock and may run during the
 * fill; each then sees either an empty slot or a complete name.
 */
#include <atomic>

#include "qvam/link.h"

namespace qvam {

namespace {

struct RqName {
  int code;
  const char* name;
};

// Codes 0 and 21 and 35 to 39 have no name.
constexpr RqName kRqNames[] = {
    {1, "set_global_config"},
    {2, "set_config"},
    {3, "enqueue_scheduled"},
    {4, "enqueue_manual"},
    {5, "sync_manual"},
    {6, "scan_cancel"},
    {7, "scan_status"},
    {8, "update_engine"},
    {9, "update_pattern_"},
    {10, "get_qvva_status"},
    {11, "delete_vm"},
    {12, "stop_vm"},
    {13, "vmotion_save"},
    {14, "vmotion_restore"},
    {15, "imscan_baseline"},
    {16, "imscan_incremental"},
    {17, "quarantine_restore"},
    {18, "reco_scan"},
    {19, "notify"},
    {20, "set_sapscan_ability"},
    {22, "get_metrics"},
    {23, "rts_schedule_check"},
    {24, "ac_build_inventory"},
    {25, "ac_get_inventory"},
    {26, "ac_set_rulesets"},
    {27, "ac_set_config"},
    {28, "ac_get_status"},
    {29, "ac_get_metrics"},
    {30, "ac_check_running_process"},
    {31, "get_sensor_indicator"},
    {32, "get_sensor_activity"},
    {33, "stop_process"},
    {34, "rtim_set_config"},
    {40, "sensor_handle_command"},
    {41, "enable_self_protection"},
    {42, "im_build_baseline"},
    {43, "im_scan_for_changes"},
    {44, "im_set_ruleset"},
    {45, "im_get_status"},
    {46, "im_migrate_baseline"},
    {47, "im_get_baseline"},
    {48, "sap_get_status"},
    {49, "quarantine_delete"},
    {50, "get_blp_drivers_status"},
    {51, "reset_blp_failure_count"},
};

// Written by qvam_init while commands of other threads may already read it.
std::atomic<const char*> rq_names[kRqNameCount];

}  // namespace

// The row's code is used as an index without a check, so a new row must stay below kRqNameCount.
// Filling again stores the same pointers and is harmless.
void fill_request_names() {
  for (const RqName& row : kRqNames) rq_names[row.code].store(row.name, std::memory_order_release);
}

const char* rq_name(int code) {
  // The range test must come before the indexing. Code 52 stops here, while 21 passes and finds a
  // null slot.
  if (code < 0 || code >= kRqNameCount) return "Invalid";
  const char* name = rq_names[code].load(std::memory_order_acquire);
  return name ? name : "Invalid";
}

}  // namespace qvam
