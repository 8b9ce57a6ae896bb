// Configuration push: the global configuration and a machine's configuration, read from files.

#include <string>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;
using ctl::field;
using ctl::print_status;

CTL_COMMAND(
    "set_global_config", "qvam_setup, qvam_set_global_config",
    "FILE [SMARTSCAN [AM [AC [IM [SENSOR [DC [SAP]]]]]]]",
    "set the scan mode from the feature switches, then push the global configuration",
    QvAmRqHdr::set_global_config,
    "body: the bytes of FILE (- for standard input) up to its first NUL, no NUL sent. First the "
    "scan mode is set as setup sets it from the switches (0 or 1; defaults SMARTSCAN 1, AM 1, the "
    "others 0; SAP is not used), which may wait up to 100 s for the daemon. After a send "
    "amgblcfg.xml is read "
    "again for the command time-out.",
    "status N (the daemon's status, -1 when the exchange failed), updateComponent (1 when the "
    "daemon answered exactly \"UpdateComponent\") and second (always 0).",
    1, 8, [](const Args& a) {
      auto option = [&](size_t i, const char* what, bool fallback) {
        return a.size() > i ? ctl::flag_arg(a, i, what) : fallback;
      };
      const bool smartscan = option(1, "SMARTSCAN", true), am = option(2, "AM", true),
                 ac = option(3, "AC", false), im = option(4, "IM", false),
                 sensor = option(5, "SENSOR", false), dc = option(6, "DC", false);
      option(7, "SAP", false);
      const std::string text = ctl::file_arg(a, 0);
      ctl::waiting("the daemon", ctl::setup_wait_bound());
      qvam_setup(text.c_str(), am, smartscan, ac, im, sensor, dc);
      ctl::waiting("the daemon", "time-out " + std::to_string(timeoutQvamCommandChannel) + " s");
      bool update_component = false, second = false;
      const int rc = print_status(qvam_set_global_config(text.c_str(), update_component, second));
      field("updateComponent", update_component);
      field("second", second);
      return rc;
    });
CTL_COMMAND("set_config", "qvam_set_vm_config", "UUID FILE", "push a machine's configuration",
            QvAmRqHdr::set_config,
            "body: the bytes of FILE (- for standard input) up to its first NUL, no NUL sent, as "
            "they stand (the Lua entry sends its own printing of the parsed tree, with ${NAME} "
            "placeholders expanded from the agent's environment).",
            "status N (the daemon's status, -1 when the exchange failed) and flag (always 0).", 2,
            2, [](const Args& a) {
              const std::string text = ctl::file_arg(a, 1);
              bool flag = false;
              const int rc =
                  print_status(qvam_set_vm_config(ctl::arg_or_null(a, 0), text.c_str(), flag));
              field("flag", flag);
              return rc;
            });
