#pragma once

// The command catalogue: every request code the plug-in sends, with its facts in one row. The
// request-name table (names.cpp), the sender's lock choice, the reference daemon's and the
// checker's code checks and qvamctl's help are made from it; docs/protocol.md's code table is
// held against it by a test (catalogue_test).

#include "amInterface.h"

namespace qvam {

// The file of plugins/am/qvam/ that holds the exported functions of a code.
enum class Family { config, scan, interactive, ac, im, sensor };

// What the header's uuid field names.
enum class Target {
  uuid,          // the caller's uuid; a null one sends a global request
  uuid_default,  // the caller's uuid; a null one stands for "0000-0000-0000"
  global,        // never a uuid
};

// The readiness guard: whether nothing is sent while the scan mode is 0.
enum class Guard {
  none,     // always sent
  probe,    // not guarded, but the daemon is probed first and nothing is sent when it is down
  guarded,  // the readiness guard, with the skip value `skip`
  own,      // a test of its own on the scan mode, with the result `skip`
};

struct CommandInfo {
  int code;               // QvAmRqHdr::RqType
  const char* name;       // in the request-name table; null: none (traces show "Invalid")
  const char* functions;  // the exported functions that send it, ", "-separated
  const char* lua;        // the Lua entry that sends it (SLB.qvam.NAME); null: not bound
  Family family;
  Target target;
  Guard guard;
  const char* skip;     // with Guard::guarded or Guard::own: the result when nothing is sent
  bool locked;          // exchanged while holding cmdMutex
  const char* request;  // the request body's shape ("none": no body)
  const char* reply;    // the reply body's shape ("none": not read as anything)
};

#define QVAM_NAMED(id) QvAmRqHdr::id, #id
#define QVAM_UNNAMED(id) QvAmRqHdr::id, nullptr

// Ordered by code.
inline constexpr CommandInfo kCatalogue[] = {
    {QVAM_NAMED(set_global_config), "qvam_set_global_config", "set_global_config", Family::config,
     Target::global, Guard::guarded, "0", true, "XML text, bytes", "optional: \"UpdateComponent\""},
    {QVAM_NAMED(set_config), "qvam_set_vm_config", "set_config", Family::config, Target::uuid,
     Guard::guarded, "0", true, "XML text, bytes", "none"},
    {QVAM_NAMED(enqueue_scheduled), "qvam_scan_enqueue_scheduled", "enqueue_scheduled",
     Family::scan, Target::uuid, Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(enqueue_manual), "qvam_scan_enqueue_manual", "enqueue_manual", Family::scan,
     Target::uuid, Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(sync_manual), "qvam_scan_sync_manual", "sync_manual", Family::interactive,
     Target::uuid, Guard::probe, nullptr, false, "request text, UTF-8", "answer text, UTF-8"},
    {QVAM_NAMED(scan_cancel), "qvam_scan_cancel", "scan_cancel", Family::scan, Target::uuid,
     Guard::guarded, "0", true, "none", "none"},
    {QVAM_NAMED(scan_status), "qvam_scan_get_status", "get_status", Family::scan, Target::uuid,
     Guard::guarded, "empty", true, "none", "status text, bytes"},
    {QVAM_NAMED(update_engine), "qvam_update_engine", nullptr, Family::scan, Target::global,
     Guard::guarded, "0", true, "none", "none"},
    {QVAM_NAMED(update_pattern_), "qvam_update_pattern", "update_pattern", Family::scan,
     Target::global, Guard::guarded, "0", true, "none", "none"},
    {QVAM_NAMED(get_qvva_status), "qvam_get_qvva_status", "get_qvva_status", Family::scan,
     Target::global, Guard::none, nullptr, true, "none", "status text, bytes"},
    {QVAM_NAMED(delete_vm), "qvam_delete_vm", nullptr, Family::scan, Target::uuid, Guard::none,
     nullptr, true, "none", "none"},
    {QVAM_NAMED(stop_vm), "qvam_stop_vm", nullptr, Family::scan, Target::uuid, Guard::none, nullptr,
     true, "none", "none"},
    {QVAM_NAMED(vmotion_save), "qvam_vmotion_save", "savestate", Family::scan, Target::uuid,
     Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(vmotion_restore), "qvam_vmotion_restore", "restorestate", Family::scan,
     Target::uuid, Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(imscan_baseline), "qvam_imscan_enqueue_baseline", "imscan_enqueue_baseline",
     Family::scan, Target::uuid, Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(imscan_incremental), "qvam_imscan_enqueue_incremental",
     "imscan_enqueue_incremental", Family::scan, Target::uuid, Guard::none, nullptr, true, "none",
     "none"},
    {QVAM_NAMED(quarantine_restore), "qvam_restore_quarantinedFile", "restore_quarantinedFile",
     Family::interactive, Target::uuid_default, Guard::none, nullptr, true, "file name, UTF-8",
     "none"},
    {QVAM_NAMED(reco_scan), "qvam_recommendation_scan", "recommendation_scan", Family::interactive,
     Target::uuid, Guard::none, nullptr, false, "request text, UTF-8", "answer text, UTF-8"},
    {QVAM_NAMED(notify), "qvam_notify", "notify", Family::scan, Target::uuid, Guard::none, nullptr,
     true, "text, bytes", "none"},
    {QVAM_NAMED(set_sapscan_ability), "qvam_set_sapscan_ability", "set_sapscan_ability",
     Family::sensor, Target::global, Guard::guarded, "0", true, "4-byte flag", "none"},
    {QVAM_NAMED(get_metrics), "qvam_get_metrics", "get_metrics", Family::sensor, Target::global,
     Guard::guarded, "0", true, "none", "metrics text, bytes"},
    {QVAM_NAMED(rts_schedule_check), "qvam_rts_schedule_check", "on_rts_schedule_check",
     Family::scan, Target::global, Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(ac_build_inventory), "qvam_build_inventory, qvam_build_inventory_",
     "build_inventory", Family::ac, Target::global, Guard::guarded, "-1", true, "1540-byte record",
     "none"},
    {QVAM_NAMED(ac_get_inventory), "qvam_get_inventory", "get_inventory", Family::ac,
     Target::global, Guard::guarded, "-1", true, "24-byte query", "file name, NUL, UTF-8"},
    {QVAM_NAMED(ac_set_rulesets), "qvam_set_ruleset", "set_ruleset", Family::ac, Target::global,
     Guard::guarded, "-1", true, "flag and two NUL texts", "none"},
    {QVAM_NAMED(ac_set_config), "qvam_set_ac_config", "set_ac_config", Family::ac, Target::global,
     Guard::guarded, "-1", true, "24-byte record", "none"},
    {QVAM_NAMED(ac_get_status), "qvam_get_ac_status", "get_ac_status", Family::ac, Target::global,
     Guard::guarded, "-1", true, "none", "status record"},
    {QVAM_NAMED(ac_get_metrics), "qvam_get_ac_metrics", nullptr, Family::ac, Target::global,
     Guard::guarded, "-1", true, "none", "two NUL texts"},
    {QVAM_NAMED(ac_check_running_process), "qvam_ac_check_running_processes",
     "ac_check_running_processes", Family::ac, Target::global, Guard::guarded, "-1", false, "none",
     "counts and fail list"},
    {QVAM_NAMED(get_sensor_indicator), "qvam_get_sensor_indicator", "get_sensor_indicator",
     Family::sensor, Target::global, Guard::guarded, "nothing", true, "24-byte query",
     "text, bytes"},
    {QVAM_NAMED(get_sensor_activity), "qvam_get_sensor_activity", "get_sensor_activity",
     Family::sensor, Target::global, Guard::guarded, "nothing", true, "24-byte query",
     "text, bytes"},
    {QVAM_NAMED(stop_process), "qvam_stop_process", "stop_process", Family::scan, Target::global,
     Guard::none, nullptr, true, "none", "none"},
    {QVAM_NAMED(rtim_set_config), "qvam_set_rtim_config, qvam_im_realtime_status",
     "im_realtime_status", Family::im, Target::global, Guard::guarded, "-1", true,
     "head and three lists", "none"},
    {QVAM_UNNAMED(set_sensor_xdr_config), "qvam_set_sensor_xdr_config", "set_sensor_xdr_config",
     Family::sensor, Target::global, Guard::guarded, "-1", true, "text, UTF-8, NUL", "none"},
    {QVAM_UNNAMED(get_rts_topn_scanned_files), "qvam_get_rts_topn_scanned_files",
     "get_rts_topn_scanned_files", Family::scan, Target::global, Guard::none, nullptr, true,
     "text, UTF-8", "none"},
    {QVAM_UNNAMED(get_rts_topn_busy_process), "qvam_get_rts_topn_busy_process",
     "get_rts_topn_busy_process", Family::scan, Target::global, Guard::none, nullptr, true,
     "text, UTF-8", "none"},
    {QVAM_UNNAMED(get_rts_topn_dir_path), "qvam_get_rts_topn_dir_path", "get_rts_topn_dir_path",
     Family::scan, Target::global, Guard::none, nullptr, true, "text, UTF-8", "none"},
    {QVAM_UNNAMED(ipc_hang_test), "qvam_ipc_hang_test", nullptr, Family::scan, Target::global,
     Guard::guarded, "0", true, "none", "none"},
    {QVAM_NAMED(sensor_handle_command), "qvam_handle_sensor_command", "handle_sensor_cmd",
     Family::sensor, Target::global, Guard::guarded, "-1", true, "\"cmdId;request\", NUL",
     "response, bytes"},
    {QVAM_NAMED(enable_self_protection), "qvam_enable_self_protection", "enable_self_protection",
     Family::scan, Target::global, Guard::none, nullptr, true, "4-byte flag", "none"},
    {QVAM_NAMED(im_build_baseline), "qvam_im_build_baseline", "im_build_baseline", Family::im,
     Target::global, Guard::guarded, "-1", true, "none", "none"},
    {QVAM_NAMED(im_scan_for_changes), "qvam_im_scan_for_changes", "im_scan_for_changes", Family::im,
     Target::global, Guard::guarded, "-1", true, "none", "none"},
    {QVAM_NAMED(im_set_ruleset), "qvam_im_set_ruleset", "im_set_ruleset", Family::im,
     Target::global, Guard::guarded, "-1", true, "flag and two NUL texts", "none"},
    {QVAM_NAMED(im_get_status), "qvam_im_get_status", "im_get_status", Family::im, Target::global,
     Guard::guarded, "-1", true, "none", "status record"},
    {QVAM_NAMED(im_migrate_baseline), "qvam_im_migrate_baseline", "im_migrate_baseline", Family::im,
     Target::global, Guard::guarded, "-1", true, "two NUL texts and a 0", "none"},
    {QVAM_NAMED(im_get_baseline), "qvam_im_get_baseline", "im_get_baseline", Family::im,
     Target::global, Guard::guarded, "-1", true, "32-byte query", "file name, NUL, UTF-8"},
    {QVAM_NAMED(sap_get_status), "qvam_sap_get_status", "sap.status", Family::sensor,
     Target::global, Guard::own, "false, \"Anti-Malware service not ready\"", true, "none",
     "JSON counters"},
    {QVAM_NAMED(quarantine_delete), "qvam_delete_quarantinedFile", "delete_quarantinedFile",
     Family::interactive, Target::uuid_default, Guard::none, nullptr, true, "file name, UTF-8",
     "none"},
    {QVAM_NAMED(get_blp_drivers_status), "qvam_get_blp_drivers_status", "get_blp_drivers_status",
     Family::sensor, Target::global, Guard::guarded, "empty", true, "none", "status text, UTF-8"},
    {QVAM_NAMED(reset_blp_failure_count), "qvam_reset_blp_failure_count", "reset_blp_failure_count",
     Family::sensor, Target::global, Guard::guarded, "false", true, "none", "none"},
};

#undef QVAM_NAMED
#undef QVAM_UNNAMED

inline constexpr int kFirstCode = kCatalogue[0].code;
inline constexpr int kLastCode = kCatalogue[sizeof kCatalogue / sizeof kCatalogue[0] - 1].code;

// The row of `code`, or null for a code the plug-in never sends.
constexpr const CommandInfo* find_command(int code) {
  for (const CommandInfo& row : kCatalogue) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Whether the sender holds cmdMutex around the exchange of `code`: every code but the catalogue's
// unlocked ones, also a code outside the catalogue.
constexpr bool takes_cmd_mutex(int code) {
  const CommandInfo* row = find_command(code);
  return row == nullptr || row->locked;
}

constexpr bool catalogue_in_order() {
  for (size_t i = 1; i < sizeof kCatalogue / sizeof kCatalogue[0]; ++i) {
    if (kCatalogue[i - 1].code >= kCatalogue[i].code) return false;
  }
  return true;
}
static_assert(catalogue_in_order(), "the catalogue is ordered by code, each code once");

}  // namespace qvam
