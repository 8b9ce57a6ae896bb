// The Lua module "qvsp": its entry point, which fills the namespace SLB.qvam, and the process-wide
// objects it creates when the shared object is loaded.

#include <wx/dynlib.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <new>

#include "SLB3/slb.h"
#include "amInterface.h"
#include "config_push.h"
#include "export.h"
#include "lua_entries.h"
#include "lua_support.h"
#include "ruleset.h"
#include "stats.h"

namespace qvsp {

namespace {

// One more reference on our own shared object, held for the life of the process: closing the Lua
// state that loaded the module must not unmap code that other threads and states still run. The
// loader appends the extension and finds the already loaded plug-in by its name. The outcome is
// not needed, so a failure (the plug-in's code linked into a program rather than loaded) is not
// reported either.
wxDynamicLibrary* load_self() {
  wxDynamicLibrary* self = new (std::nothrow) wxDynamicLibrary();
  if (self != nullptr) {
    wxLogNull quiet;
    self->Load(wxT("qvsp"), wxDL_NOW);
  }
  return self;
}

// Binds `function` under `name` and names it for the module's argument warnings.
template <class R, class... A>
void bind_entry(SLB3::Table& table, const char* name, R (*function)(A...)) {
  table.bind(name, function);
  lua::name_bound_entry(SLB3::FunctionKey(function), name);
}

}  // namespace

// Created first and never deleted; a module-level pointer, so that it stays reachable.
wxDynamicLibrary* self_handle = load_self();

// Created second; the statistics, the request list and their locks follow (stats.cpp, linked
// after this file).
wxCriticalSection event_db_section;

}  // namespace qvsp

extern "C" QVSP_EXPORT int luaopen_qvsp(lua_State* L) {
  using namespace qvsp::lua;
  using qvsp::bind_entry;

  SLB3::Namespace ns(L, "SLB.qvam");
  const int table = ns.index();
  bind_entry(ns, "init", &qvam_init);
  bind_entry(ns, "exit", &qvam_exit);
  bind_entry(ns, "shutdown", &qvam_shutdown);
  bind_entry(ns, "stop_process", &qvam_stop_process);
  bind_entry(ns, "routine_tasks", &qvam_routine_tasks);
  bind_entry(ns, "enqueue_manual", &qvam_scan_enqueue_manual);
  ns.rawSet("sync_manual", sync_manual);
  bind_entry(ns, "enqueue_quick", &qvam_scan_enqueue_quick);
  bind_entry(ns, "enqueue_scheduled", &qvam_scan_enqueue_scheduled);
  bind_entry(ns, "imscan_enqueue_baseline", &qvam_imscan_enqueue_baseline);
  bind_entry(ns, "imscan_enqueue_incremental", &qvam_imscan_enqueue_incremental);
  bind_entry(ns, "scan_cancel", &qvam_scan_cancel);
  ns.rawSet("get_event", get_event);
  ns.rawSet("get_ac_event", get_ac_event);
  ns.rawSet("get_sensor_event", get_sensor_event);
  ns.rawSet("get_sensor_activity", get_sensor_activity);
  ns.rawSet("get_sensor_indicator", get_sensor_indicator);
  ns.rawSet("handle_sensor_cmd", handle_sensor_cmd);
  ns.rawSet("get_dc_event", get_dc_event);
  ns.rawSet("get_dc_status", get_dc_status);
  bind_entry(ns, "get_status", &qvam_scan_get_status);
  qvsp::register_config_push_entries(L);  // set_global_config, set_config
  bind_entry(ns, "restore_quarantinedFile", &qvam_restore_quarantinedFile);
  bind_entry(ns, "delete_quarantinedFile", &qvam_delete_quarantinedFile);
  bind_entry(ns, "get_scanmode", &qvam_get_scanmode);
  ns.rawSetInteger("QVAM_SCANMODE_DISABLE", QVAM_SCANMODE_DISABLE);
  ns.rawSetInteger("QVAM_SCANMODE_KITE", QVAM_SCANMODE_KITE);
  ns.rawSetInteger("QVAM_SCANMODE_NOKITE", QVAM_SCANMODE_NOKITE);
  bind_entry(ns, "enable_self_protection", &qvam_enable_self_protection);
  bind_entry(ns, "on_trace_changed", &qvam_on_trace_changed);
  ns.rawSet("event_db_lock", event_db_lock);
  ns.rawSet("event_db_unlock", event_db_unlock);
  // InitStats, StatNames, GetStatsAll, IncStatsVar and the on-demand scan request entries.
  register_stats_entries(L);
  ns.rawSet("update_feature", update_feature);
  ns.rawSet("restart_am_engine", restart_am_engine);
  ns.rawSet("interested_mqtt_topic", interested_mqtt_topic);
  bind_entry(ns, "update_pattern", &qvam_update_pattern);
  bind_entry(ns, "notify", &qvam_notify);
  ns.rawSet("recommendation_scan", recommendation_scan);
  bind_entry(ns, "savestate", &qvam_vmotion_save);
  bind_entry(ns, "restorestate", &qvam_vmotion_restore);
  ns.rawSet("set_sapscan_ability", set_sapscan_ability);
  bind_entry(ns, "on_rts_schedule_check", &qvam_rts_schedule_check);
  bind_entry(ns, "get_qvva_status", &qvam_get_qvva_status);
  ns.rawSet("im_realtime_status", im_realtime_status);
  ns.rawSet("get_metrics", get_metrics);
  ns.rawSet("build_inventory", build_inventory);
  ns.rawSet("set_ruleset", set_ruleset);
  ns.rawSet("get_inventory", get_inventory);
  ns.rawSet("set_ac_config", set_ac_config);
  ns.rawSet("get_ac_status", get_ac_status);
  register_ruleset_entries(L);  // DecryptRuleset
  ns.rawSet("ac_check_running_processes", ac_check_running_processes);
  ns.rawSet("set_sensor_xdr_config", set_sensor_xdr_config);
  bind_entry(ns, "get_rts_topn_scanned_files", &qvam_get_rts_topn_scanned_files);
  bind_entry(ns, "get_rts_topn_busy_process", &qvam_get_rts_topn_busy_process);
  bind_entry(ns, "get_rts_topn_dir_path", &qvam_get_rts_topn_dir_path);
  ns.rawSet("im_build_baseline", im_build_baseline);
  ns.rawSet("im_scan_for_changes", im_scan_for_changes);
  ns.rawSet("im_get_status", im_get_status);
  ns.rawSet("im_set_ruleset", im_set_ruleset);
  ns.rawSet("im_migrate_baseline", im_migrate_baseline);
  ns.rawSet("im_get_baseline", im_get_baseline);
  ns.rawSet("process_scan_flow", process_scan_flow);
  ns.rawSet("get_process_chain", get_process_chain);
  ns.rawSet("get_blp_drivers_status", get_blp_drivers_status);
  ns.rawSet("reset_blp_failure_count", reset_blp_failure_count);
  SLB3::Table sap = ns.subtable("sap");
  sap.rawSet("status", sap_status);
  sap.close();

  SLB3::SetDiscardHandler(report_discard);

  // The module's result is the namespace table itself.
  lua_pushvalue(L, table);
  ns.release();
  return 1;
}
