// The agent's life-cycle calls and the device-control status: entry points that do nothing on this
// platform, there so that every exported command can be called by name.

#include <string>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;
using ctl::print_nothing;
using ctl::print_status;

// Shared help text, kept as a plain string literal so that a command can append its own sentence
// to it, as on_trace_changed does.
#define CTL_NOTHING "Nothing is sent; nothing changes (the sockets stay as they are)."

CTL_COMMAND("version", "qvam_version", "", "print the version of the loaded plug-in", 0,
            "Nothing. The plug-in's own version, which --version gives for qvamctl itself.",
            "The version (JSON: version); exit status 0.", 0, 0, [](const Args&) {
              ctl::value("version", std::string(qvam_version()));
              return 0;
            });
CTL_COMMAND("exit", "qvam_exit", "", "the agent's exit call", 0, CTL_NOTHING, "status 0.", 0, 0,
            [](const Args&) { return print_status(qvam_exit()); });
CTL_COMMAND("shutdown", "qvam_shutdown", "", "the agent's shutdown call", 0, CTL_NOTHING,
            "Nothing ({} with --json); exit status 0.", 0, 0, [](const Args&) {
              qvam_shutdown();
              return print_nothing();
            });
CTL_COMMAND("restart_am_engine", "qvam_restart", "", "the agent's engine restart call", 0,
            CTL_NOTHING, "Nothing ({} with --json); exit status 0.", 0, 0, [](const Args&) {
              qvam_restart();
              return print_nothing();
            });
CTL_COMMAND("routine_tasks", "qvam_routine_tasks", "", "the agent's periodic call", 0, CTL_NOTHING,
            "Nothing ({} with --json); exit status 0.", 0, 0, [](const Args&) {
              qvam_routine_tasks();
              return print_nothing();
            });
CTL_COMMAND("on_trace_changed", "qvam_on_trace_changed", "",
            "the agent's call after its trace settings changed", 0,
            CTL_NOTHING " Tracing itself follows QVA_TRACE and --trace (qvamctl trace).",
            "Nothing ({} with --json); exit status 0.", 0, 0, [](const Args&) {
              qvam_on_trace_changed();
              return print_nothing();
            });
CTL_COMMAND("queue_sensor_event", "qvam_queue_sensor_event", "TEXT",
            "queue a sensor event: nothing on this platform", 0,
            "Nothing is sent; the text is not looked at.",
            "Nothing ({} with --json); exit status 0.", 1, 1, [](const Args& a) {
              qvam_queue_sensor_event(a[0]);
              return print_nothing();
            });
CTL_COMMAND("get_dc_status", "qvam_get_dc_status", "", "print the device-control status record", 0,
            "Nothing is sent: on this platform the record stays as the caller set it (false).",
            "status 0 and adapterRunning 0.", 0, 0, [](const Args&) {
              QvDc_Status s;
              const int rc = print_status(qvam_get_dc_status(s));
              if (rc == 0) ctl::field("adapterRunning", s.adapterRunning);
              return rc;
            });
