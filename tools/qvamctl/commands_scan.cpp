// Scan, update and maintenance commands.

#include <cstdio>

#include "ctl.h"
#include "qvam/amInterface.h"

using ctl::arg_or_null;
using ctl::Args;
using ctl::print_flag;
using ctl::print_status;
using ctl::print_text;

CTL_COMMAND("setup", "AM SMARTSCAN AC IM SENSOR DC",
            "choose the scan mode from six 0/1 feature switches and wait for the daemon", 6, 6,
            [](const Args& a) {
              auto on = [&](int k) { return a[k] != "0"; };
              int r = qvam_setup(on(0), on(1), on(2), on(3), on(4), on(5));
              std::printf("setup %d, scan mode %d\n", r, qvam_get_scanmode());
              return 0;
            });
CTL_COMMAND("get_scanmode", "", "print the scan mode", 0, 0, [](const Args&) {
  std::printf("%d\n", qvam_get_scanmode());
  return 0;
});
CTL_COMMAND("running", "", "probe the daemon's command socket", 0, 0,
            [](const Args&) { return print_flag(qvam_get_qvam_running()); });
CTL_COMMAND("enqueue_scheduled", "UUID", "queue a scheduled scan (code 3)", 1, 1,
            [](const Args& a) {
              return print_status(qvam_scan_enqueue_scheduled(arg_or_null(a, 0)));
            });
CTL_COMMAND("enqueue_manual", "UUID", "queue a manual scan (code 4)", 1, 2, [](const Args& a) {
  return print_status(qvam_scan_enqueue_manual(arg_or_null(a, 0), arg_or_null(a, 1)));
});
CTL_COMMAND("enqueue_quick", "[UUID]", "no-op on this platform; prints status 0", 0, 1,
            [](const Args& a) { return print_status(qvam_scan_enqueue_quick(arg_or_null(a, 0))); });
CTL_COMMAND("scan_cancel", "UUID", "cancel a scan (code 6; skipped while the scan mode is 0)", 1, 1,
            [](const Args& a) { return print_status(qvam_scan_cancel(arg_or_null(a, 0))); });
CTL_COMMAND("get_status", "UUID",
            "print a machine's scan status text (code 7; empty while the scan mode is 0)", 1, 1,
            [](const Args& a) { return print_text(qvam_scan_get_status(arg_or_null(a, 0))); });
CTL_COMMAND("update_engine", "", "update the scan engine (code 8; guarded)", 0, 0,
            [](const Args&) { return print_status(qvam_update_engine()); });
CTL_COMMAND("update_pattern", "", "update the pattern (code 9; guarded)", 0, 0,
            [](const Args&) { return print_status(qvam_update_pattern()); });
CTL_COMMAND("get_qvva_status", "", "print the daemon's status text (code 10)", 0, 0,
            [](const Args&) { return print_text(qvam_get_qvva_status()); });
CTL_COMMAND("delete_vm", "UUID", "forget a machine (code 11)", 1, 1,
            [](const Args& a) { return print_status(qvam_delete_vm(arg_or_null(a, 0))); });
CTL_COMMAND("stop_vm", "UUID", "a machine stopped (code 12)", 1, 1,
            [](const Args& a) { return print_status(qvam_stop_vm(arg_or_null(a, 0))); });
CTL_COMMAND("savestate", "UUID", "save a machine's state before it moves (code 13)", 1, 1,
            [](const Args& a) { return print_status(qvam_vmotion_save(arg_or_null(a, 0))); });
CTL_COMMAND("restorestate", "UUID", "restore a machine's state after it moved (code 14)", 1, 1,
            [](const Args& a) { return print_status(qvam_vmotion_restore(arg_or_null(a, 0))); });
CTL_COMMAND("imscan_enqueue_baseline", "UUID", "queue an integrity baseline scan (code 15)", 1, 1,
            [](const Args& a) {
              return print_status(qvam_imscan_enqueue_baseline(arg_or_null(a, 0)));
            });
CTL_COMMAND("imscan_enqueue_incremental", "UUID", "queue an incremental integrity scan (code 16)",
            1, 1, [](const Args& a) {
              return print_status(qvam_imscan_enqueue_incremental(arg_or_null(a, 0)));
            });
CTL_COMMAND("notify", "UUID TEXT", "send a notification text (code 19)", 2, 2,
            [](const Args& a) { return print_status(qvam_notify(arg_or_null(a, 0), a[1])); });
CTL_COMMAND("on_rts_schedule_check", "", "ask for a real-time scan schedule check (code 23)", 0, 0,
            [](const Args&) { return print_status(qvam_rts_schedule_check()); });
CTL_COMMAND("stop_process", "", "ask the daemon to stop (code 33)", 0, 0,
            [](const Args&) { return print_status(qvam_stop_process()); });
CTL_COMMAND("get_rts_topn_scanned_files", "TEXT", "real-time scan statistics query (code 36)", 1, 1,
            [](const Args& a) {
              return print_flag(qvam_get_rts_topn_scanned_files(wxString::FromUTF8(a[0])));
            });
CTL_COMMAND("get_rts_topn_busy_process", "TEXT", "real-time scan statistics query (code 37)", 1, 1,
            [](const Args& a) {
              return print_flag(qvam_get_rts_topn_busy_process(wxString::FromUTF8(a[0])));
            });
CTL_COMMAND("get_rts_topn_dir_path", "TEXT", "real-time scan statistics query (code 38)", 1, 1,
            [](const Args& a) {
              return print_flag(qvam_get_rts_topn_dir_path(wxString::FromUTF8(a[0])));
            });
CTL_COMMAND("ipc_hang_test", "", "send the channel hang test (code 39; guarded)", 0, 0,
            [](const Args&) { return print_status(qvam_ipc_hang_test()); });
CTL_COMMAND("enable_self_protection", "0|1", "switch self-protection (code 41, 4-byte flag)", 1, 1,
            [](const Args& a) { return print_status(qvam_enable_self_protection(a[0] != "0")); });
