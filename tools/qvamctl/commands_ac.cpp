// Application control commands. All are global and guarded: give --mode 1 or 2.

#include <climits>
#include <string>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;
using ctl::field;
using ctl::flag_arg;
using ctl::print_status;
using ctl::unsigned_arg;

namespace {

// Converts argument i from UTF-8 to the wide string that the qvam_ functions take for ids and
// paths; what is handed on to utf8_arg as the argument's name.
std::wstring wide_arg(const Args& a, size_t i, const char* what) {
  return ctl::utf8_arg(a, i, what).ToStdWstring();
}

// Reads CMD at position i, or gives 0 when the argument list ends before it: build_inventory with
// only a SCANID sends 0. The int limits go to signed_arg, so that the cast has no wider value to
// cut down.
int cmd_arg(const Args& a, size_t i) {
  return a.size() > i ? static_cast<int>(ctl::signed_arg(a, i, "CMD", INT_MIN, INT_MAX)) : 0;
}

}  // namespace

CTL_COMMAND("set_ac_config", "qvam_set_ac_config", "ENABLED LOCKDOWN AUTOAUTHORIZE [START [END]]",
            "switch application control and its lockdown and auto-authorization",
            QvAmRqHdr::ac_set_config,
            "body: 24 bytes, ENABLED, LOCKDOWN and AUTOAUTHORIZE (0 or 1) one byte each at offsets "
            "0 to 2, START and END (unsigned 64-bit times, default 0) at offsets 8 and 16.",
            "status N: the daemon's status, -1 when skipped or the exchange failed.", 3, 5,
            [](const Args& a) {
              const bool enabled = flag_arg(a, 0, "ENABLED"), lockdown = flag_arg(a, 1, "LOCKDOWN"),
                         authorize = flag_arg(a, 2, "AUTOAUTHORIZE");
              const unsigned long start = a.size() > 3 ? unsigned_arg(a, 3, "START") : 0;
              const unsigned long end = a.size() > 4 ? unsigned_arg(a, 4, "END") : 0;
              return print_status(qvam_set_ac_config(enabled, lockdown, authorize, start, end));
            });
CTL_COMMAND("build_inventory", "qvam_build_inventory", "SCANID [CMD]",
            "build the application inventory", QvAmRqHdr::ac_build_inventory,
            "body: 1540 bytes, SCANID as UTF-8 with its NUL in the first 512, CMD (a signed 32-bit "
            "number, default 0) at offset 512, then 1024 zero bytes. A SCANID of 512 UTF-8 bytes "
            "or more is refused without sending (status -1).",
            "status N: the daemon's status, -1 when refused, skipped or the exchange failed. The "
            "daemon reports the build's progress on the event channel (qvamctl events).",
            1, 2, [](const Args& a) {
              const std::wstring scan_id = wide_arg(a, 0, "SCANID");
              return print_status(qvam_build_inventory(scan_id, cmd_arg(a, 1)));
            });
CTL_COMMAND("build_inventory_", "qvam_build_inventory_", "SCANID CMD [EXTRA]",
            "build the application inventory with an extra text", QvAmRqHdr::ac_build_inventory,
            "body: 1540 bytes, SCANID as UTF-8 with its NUL in the first 512, CMD (signed 32-bit) "
            "at offset 512, EXTRA as given with its NUL in the last 1024 (zero without EXTRA). A "
            "SCANID of 512 UTF-8 bytes or more, or an EXTRA of 1024 bytes or more, is refused "
            "without sending (status -1).",
            "status N: the daemon's status, -1 when refused, skipped or the exchange failed.", 2, 3,
            [](const Args& a) {
              const std::wstring scan_id = wide_arg(a, 0, "SCANID");
              const int cmd = cmd_arg(a, 1);
              std::string extra = a.size() > 2 ? a[2] : std::string();
              return print_status(
                  qvam_build_inventory_(scan_id, cmd, a.size() > 2 ? &extra[0] : nullptr));
            });
CTL_COMMAND("set_ruleset", "qvam_set_ruleset", "APPEND RULESETID RULESETFILE",
            "load (APPEND 0) or add (APPEND 1) an application-control ruleset",
            QvAmRqHdr::ac_set_rulesets,
            "body: one byte APPEND, RULESETID as UTF-8 and a NUL, RULESETFILE as UTF-8 and a NUL.",
            "status N: the daemon's status, -1 when skipped or the exchange failed.", 3, 3,
            [](const Args& a) {
              const bool append = flag_arg(a, 0, "APPEND");
              return print_status(qvam_set_ruleset(append, wide_arg(a, 1, "RULESETID"),
                                                   wide_arg(a, 2, "RULESETFILE")));
            });
CTL_COMMAND("ac_check_running_processes", "qvam_ac_check_running_processes", "",
            "check the running processes against the rules", QvAmRqHdr::ac_check_running_process,
            "",
            "status N (0, or -1 when skipped, failed or the reply is malformed); on success "
            "numProcesses, numFails and failList.",
            0, 0, [](const Args&) {
              unsigned int processes = 0, fails = 0;
              std::wstring list;
              const int rc = print_status(qvam_ac_check_running_processes(processes, fails, list));
              if (rc != 0) return rc;
              field("numProcesses", processes);
              field("numFails", fails);
              field("failList", list);
              return rc;
            });
CTL_COMMAND("get_ac_metrics", "qvam_get_ac_metrics", "",
            "print the application-control metrics texts", QvAmRqHdr::ac_get_metrics, "",
            "status N (0, or -1 when skipped, failed or the daemon's status is not 0); on success "
            "first (UTF-8) and second (the daemon's bytes).",
            0, 0, [](const Args&) {
              std::wstring first;
              std::string second;
              const int rc = print_status(qvam_get_ac_metrics(first, second));
              if (rc != 0) return rc;
              field("first", first);
              field("second", second);
              return rc;
            });
CTL_COMMAND("get_inventory", "qvam_get_inventory", "LASTITEMID LIMIT SOURCE",
            "ask for an inventory file", QvAmRqHdr::ac_get_inventory,
            "body: 24 bytes, LASTITEMID and LIMIT (unsigned 64-bit) at offsets 0 and 8, SOURCE "
            "(unsigned 32-bit) at 16.",
            "status N (0, or -1 when skipped, failed or the daemon's status is not 0); on success "
            "inventoryFile.",
            3, 3, [](const Args& a) {
              const unsigned long last = unsigned_arg(a, 0, "LASTITEMID");
              const unsigned long limit = unsigned_arg(a, 1, "LIMIT");
              const auto source = static_cast<unsigned int>(unsigned_arg(a, 2, "SOURCE", UINT_MAX));
              std::wstring file;
              const int rc = print_status(qvam_get_inventory(last, limit, source, file));
              if (rc == 0) field("inventoryFile", file);
              return rc;
            });
CTL_COMMAND("get_ac_status", "qvam_get_ac_status", "",
            "print the application-control status record", QvAmRqHdr::ac_get_status, "",
            "status N (0, or -1 when skipped, failed or the reply is malformed); on success the "
            "record: lockdown, creatingInventory, inventoryExists, autoAuthorize, "
            "importingRuleset, sixthFlag (flags), autoAuthorizeStartTime, autoAuthorizeEndTime, "
            "inventoryItemsAdded, inventoryBytesAdded, inventoryItemsVisited, rulesetError "
            "(numbers) and rulesetList.",
            0, 0, [](const Args&) {
              QvAc_Status s;
              const int rc = print_status(qvam_get_ac_status(s));
              if (rc != 0) return rc;
              field("lockdown", s.lockdown);
              field("creatingInventory", s.creatingInventory);
              field("inventoryExists", s.inventoryExists);
              field("autoAuthorize", s.autoAuthorize);
              field("importingRuleset", s.importingRuleset);
              field("sixthFlag", s.sixthFlag);
              field("autoAuthorizeStartTime", s.autoAuthorizeStartTime);
              field("autoAuthorizeEndTime", s.autoAuthorizeEndTime);
              field("inventoryItemsAdded", s.inventoryItemsAdded);
              field("inventoryBytesAdded", s.inventoryBytesAdded);
              field("inventoryItemsVisited", s.inventoryItemsVisited);
              field("rulesetError", s.rulesetError);
              field("rulesetList", s.rulesetList);
              return rc;
            });
