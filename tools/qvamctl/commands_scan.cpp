// Readiness, scan, update and maintenance commands, and the entry points that do nothing on this
// platform.

#include <climits>

#include "amInterface.h"
#include "ctl.h"

using ctl::arg_or_null;
using ctl::Args;
using ctl::field;
using ctl::flag_arg;
using ctl::print_flag;
using ctl::print_status;
using ctl::print_text;
using ctl::unsigned_arg;
using ctl::utf8_arg;

// ---- Readiness ----

CTL_COMMAND(
    "setup", "qvam_setup", "AM SMARTSCAN AC IM SENSOR DC",
    "set the scan mode from six 0/1 feature switches and wait for the daemon", 0,
    "No request. The scan mode becomes 0 when AM, AC, IM and SENSOR are all 0, otherwise 1 "
    "with SMARTSCAN and 2 without; then the command socket is probed (a connection without a "
    "request) until the daemon answers, up to 10 times 10 s apart. The scan mode lasts for this "
    "qvamctl process only.",
    "result (1 when a feature is on, 0 when none is) and scanmode; exit status 0.", 6, 6,
    [](const Args& a) {
      const bool am = flag_arg(a, 0, "AM"), smart = flag_arg(a, 1, "SMARTSCAN"),
                 ac = flag_arg(a, 2, "AC"), im = flag_arg(a, 3, "IM"),
                 sensor = flag_arg(a, 4, "SENSOR"), dc = flag_arg(a, 5, "DC");
      ctl::waiting("the daemon", ctl::setup_wait_bound());
      field("result", qvam_setup(am, smart, ac, im, sensor, dc));
      field("scanmode", qvam_get_scanmode());
      return 0;
    });
CTL_COMMAND("get_scanmode", "qvam_get_scanmode", "", "print the scan mode of this process", 0,
            "Nothing. The scan mode is 0 in a new process unless --mode is given.",
            "The number (JSON: scanmode); exit status 0.", 0, 0, [](const Args&) {
              ctl::value("scanmode", qvam_get_scanmode());
              return 0;
            });
CTL_COMMAND("set_scanmode", "qvam_set_scanmode", "N",
            "set the scan mode of this process and print it", 0,
            "Nothing. Like --mode N, it lasts for this qvamctl process only.",
            "The number (JSON: scanmode); exit status 0.", 1, 1, [](const Args& a) {
              const int mode = static_cast<int>(ctl::signed_arg(a, 0, "N", INT_MIN, INT_MAX));
              ctl::value("scanmode", qvam_set_scanmode(mode));
              return 0;
            });
CTL_COMMAND("get_qvam_running", "qvam_get_qvam_running", "", "probe the daemon's command socket", 0,
            "No request: a connection to the command socket, closed at once.",
            "true or false (JSON: running); exit status 1 when false.", 0, 0,
            [](const Args&) { return print_flag(qvam_get_qvam_running(), "running"); });
CTL_COMMAND("set_qvam_running", "qvam_set_qvam_running", "[0|1]",
            "probe the daemon's command socket (the flag is ignored)", 0,
            "No request: a connection to the command socket, closed at once.",
            "true or false (JSON: running); exit status 1 when false.", 0, 1, [](const Args& a) {
              const bool ignored = a.empty() ? false : flag_arg(a, 0, "the flag");
              return print_flag(qvam_set_qvam_running(ignored), "running");
            });

// ---- Scans and updates ----

CTL_COMMAND("enqueue_scheduled", "qvam_scan_enqueue_scheduled", "UUID",
            "queue a scheduled scan of a machine", QvAmRqHdr::enqueue_scheduled, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1, [](const Args& a) {
              return print_status(qvam_scan_enqueue_scheduled(arg_or_null(a, 0)));
            });
CTL_COMMAND("enqueue_manual", "qvam_scan_enqueue_manual", "UUID [UNUSED]",
            "queue a manual scan of a machine", QvAmRqHdr::enqueue_manual,
            "The second argument is never sent.",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 2, [](const Args& a) {
              return print_status(qvam_scan_enqueue_manual(arg_or_null(a, 0), arg_or_null(a, 1)));
            });
CTL_COMMAND("enqueue_quick", "qvam_scan_enqueue_quick", "[UNUSED]",
            "queue a quick scan: nothing on this platform", 0, "Nothing is sent.", "status 0.", 0,
            1,
            [](const Args& a) { return print_status(qvam_scan_enqueue_quick(arg_or_null(a, 0))); });
CTL_COMMAND("scan_cancel", "qvam_scan_cancel", "UUID", "cancel a machine's scan",
            QvAmRqHdr::scan_cancel, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1,
            [](const Args& a) { return print_status(qvam_scan_cancel(arg_or_null(a, 0))); });
CTL_COMMAND("get_status", "qvam_scan_get_status", "UUID", "print a machine's scan status text",
            QvAmRqHdr::scan_status, "",
            "The daemon's reply text when its status is 0 (JSON: text); \"(empty)\" and exit "
            "status 1 otherwise.",
            1, 1,
            [](const Args& a) { return print_text(qvam_scan_get_status(arg_or_null(a, 0))); });
CTL_COMMAND("update_engine", "qvam_update_engine", "", "update the scan engine",
            QvAmRqHdr::update_engine, "",
            "status N: the daemon's status, -1 when the exchange failed.", 0, 0,
            [](const Args&) { return print_status(qvam_update_engine()); });
CTL_COMMAND("update_pattern", "qvam_update_pattern", "", "update the pattern",
            QvAmRqHdr::update_pattern_, "",
            "status N: the daemon's status, -1 when the exchange failed.", 0, 0,
            [](const Args&) { return print_status(qvam_update_pattern()); });
CTL_COMMAND("get_qvva_status", "qvam_get_qvva_status", "", "print the daemon's status text",
            QvAmRqHdr::get_qvva_status, "",
            "The daemon's reply text when its status is 0 (JSON: text); \"(empty)\" and exit "
            "status 1 otherwise.",
            0, 0, [](const Args&) { return print_text(qvam_get_qvva_status()); });

// ---- Machines ----

CTL_COMMAND("delete_vm", "qvam_delete_vm", "UUID", "forget a machine", QvAmRqHdr::delete_vm, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1,
            [](const Args& a) { return print_status(qvam_delete_vm(arg_or_null(a, 0))); });
CTL_COMMAND("stop_vm", "qvam_stop_vm", "UUID", "tell the daemon that a machine stopped",
            QvAmRqHdr::stop_vm, "", "status N: the daemon's status, -1 when the exchange failed.",
            1, 1, [](const Args& a) { return print_status(qvam_stop_vm(arg_or_null(a, 0))); });
CTL_COMMAND("savestate", "qvam_vmotion_save", "UUID", "save a machine's state before it moves",
            QvAmRqHdr::vmotion_save, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1,
            [](const Args& a) { return print_status(qvam_vmotion_save(arg_or_null(a, 0))); });
CTL_COMMAND("restorestate", "qvam_vmotion_restore", "UUID",
            "restore a machine's state after it moved", QvAmRqHdr::vmotion_restore, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1,
            [](const Args& a) { return print_status(qvam_vmotion_restore(arg_or_null(a, 0))); });
CTL_COMMAND("imscan_enqueue_baseline", "qvam_imscan_enqueue_baseline", "UUID",
            "queue an integrity baseline scan of a machine", QvAmRqHdr::imscan_baseline, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1, [](const Args& a) {
              return print_status(qvam_imscan_enqueue_baseline(arg_or_null(a, 0)));
            });
CTL_COMMAND("imscan_enqueue_incremental", "qvam_imscan_enqueue_incremental", "UUID",
            "queue an incremental integrity scan of a machine", QvAmRqHdr::imscan_incremental, "",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1, [](const Args& a) {
              return print_status(qvam_imscan_enqueue_incremental(arg_or_null(a, 0)));
            });
CTL_COMMAND("notify", "qvam_notify", "UUID TEXT", "send a notification text", QvAmRqHdr::notify,
            "body: the bytes of TEXT as given, no NUL (an empty TEXT sends no body).",
            "status N: the daemon's status, -1 when the exchange failed.", 2, 2,
            [](const Args& a) { return print_status(qvam_notify(arg_or_null(a, 0), a[1])); });

// ---- Maintenance ----

CTL_COMMAND("on_rts_schedule_check", "qvam_rts_schedule_check", "",
            "ask for a real-time scan schedule check", QvAmRqHdr::rts_schedule_check, "",
            "status N: the daemon's status, -1 when the exchange failed.", 0, 0,
            [](const Args&) { return print_status(qvam_rts_schedule_check()); });
CTL_COMMAND("stop_process", "qvam_stop_process", "", "ask the daemon to stop",
            QvAmRqHdr::stop_process, "",
            "status N: the daemon's status, -1 when the exchange failed.", 0, 0,
            [](const Args&) { return print_status(qvam_stop_process()); });
CTL_COMMAND("get_rts_topn_scanned_files", "qvam_get_rts_topn_scanned_files", "TEXT",
            "real-time scan statistics: top scanned files", QvAmRqHdr::get_rts_topn_scanned_files,
            "body: TEXT as UTF-8, no NUL.",
            "true when the daemon's status is 0, else false and exit status 1 (JSON: result).", 1,
            1, [](const Args& a) {
              return print_flag(qvam_get_rts_topn_scanned_files(utf8_arg(a, 0, "TEXT")));
            });
CTL_COMMAND("get_rts_topn_busy_process", "qvam_get_rts_topn_busy_process", "TEXT",
            "real-time scan statistics: busiest processes", QvAmRqHdr::get_rts_topn_busy_process,
            "body: TEXT as UTF-8, no NUL.",
            "true when the daemon's status is 0, else false and exit status 1 (JSON: result).", 1,
            1, [](const Args& a) {
              return print_flag(qvam_get_rts_topn_busy_process(utf8_arg(a, 0, "TEXT")));
            });
CTL_COMMAND("get_rts_topn_dir_path", "qvam_get_rts_topn_dir_path", "TEXT",
            "real-time scan statistics: top directories", QvAmRqHdr::get_rts_topn_dir_path,
            "body: TEXT as UTF-8, no NUL.",
            "true when the daemon's status is 0, else false and exit status 1 (JSON: result).", 1,
            1, [](const Args& a) {
              return print_flag(qvam_get_rts_topn_dir_path(utf8_arg(a, 0, "TEXT")));
            });
CTL_COMMAND("ipc_hang_test", "qvam_ipc_hang_test", "", "send the command channel's hang test",
            QvAmRqHdr::ipc_hang_test, "",
            "status N: the daemon's status, -1 when the exchange failed.", 0, 0,
            [](const Args&) { return print_status(qvam_ipc_hang_test()); });
CTL_COMMAND("enable_self_protection", "qvam_enable_self_protection", "0|1",
            "switch the daemon's self-protection", QvAmRqHdr::enable_self_protection,
            "body: 4 bytes, 1 or 0 as an unsigned 32-bit number.",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1, [](const Args& a) {
              return print_status(qvam_enable_self_protection(flag_arg(a, 0, "the flag")));
            });

// ---- Nothing on this platform ----

CTL_COMMAND("update_feature", "qvam_update_feature", "FIRST SECOND",
            "feature update: nothing on this platform", 0, "Nothing is sent.",
            "status 0 and flag 0 (the flag is left as it was).", 2, 2, [](const Args& a) {
              bool flag = false;
              const int rc = print_status(qvam_update_feature(a[0].c_str(), a[1].c_str(), flag));
              field("flag", flag);
              return rc;
            });
CTL_COMMAND("interested_mqtt_topic", "qvam_interested_mqtt_topic", "TOPIC",
            "topic interest: nothing on this platform", 0, "Nothing is sent.",
            "status 0 (the Lua entry turns it into false).", 1, 1,
            [](const Args& a) { return print_status(qvam_interested_mqtt_topic(a[0].c_str())); });
CTL_COMMAND("process_scan_flow", "qvam_hbx_process_scan_flow", "N1 N2 N3 TEXT1 N4 TEXT2 N5",
            "suspicious-process trigger: nothing on this platform but a trace record", 0,
            "Nothing is sent; the arguments (an int, an unsigned 64-bit, an unsigned 32-bit, a "
            "text, an unsigned 32-bit, a text, an unsigned 32-bit) are checked and ignored.",
            "status 0.", 7, 7, [](const Args& a) {
              const int n1 = static_cast<int>(ctl::signed_arg(a, 0, "N1", INT_MIN, INT_MAX));
              const unsigned long n2 = unsigned_arg(a, 1, "N2");
              const unsigned int n3 = static_cast<unsigned int>(unsigned_arg(a, 2, "N3", UINT_MAX));
              const unsigned int n4 = static_cast<unsigned int>(unsigned_arg(a, 4, "N4", UINT_MAX));
              const unsigned int n5 = static_cast<unsigned int>(unsigned_arg(a, 6, "N5", UINT_MAX));
              return print_status(
                  qvam_hbx_process_scan_flow(n1, n2, n3, a[3].c_str(), n4, a[5].c_str(), n5));
            });
CTL_COMMAND("get_process_chain", "qvam_hbx_get_process_chain", "N",
            "process chain: nothing on this platform but a trace record", 0, "Nothing is sent.",
            "status 0 and chain (empty: the chain is left as it was).", 1, 1, [](const Args& a) {
              const unsigned int n = static_cast<unsigned int>(unsigned_arg(a, 0, "N", UINT_MAX));
              std::wstring chain;
              const int rc = print_status(qvam_hbx_get_process_chain(n, chain));
              field("chain", chain);
              return rc;
            });
