// Application control commands (all guarded: give --mode 1 or 2).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ctl.h"
#include "qvam/amInterface.h"

using ctl::Args;
using ctl::print_status;

namespace {

std::wstring wide(const std::string& utf8) { return wxString::FromUTF8(utf8).ToStdWstring(); }

std::string utf8(const std::wstring& text) {
  const wxString converted(text);  // the buffer below points into it
  const wxScopedCharBuffer bytes = converted.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

bool flag(const std::string& arg) { return arg != "0" && arg != "false"; }

unsigned long number(const Args& a, size_t i) {
  return i < a.size() ? std::strtoul(a[i].c_str(), nullptr, 0) : 0;
}

void field(const char* name, const std::string& value) {
  std::printf("%s %s\n", name, value.c_str());
}
void field(const char* name, uint64_t value) {
  std::printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

}  // namespace

CTL_COMMAND("set_ac_config", "ENABLED LOCKDOWN AUTOAUTHORIZE [START [END]]",
            "switch application control (code 27); flags 0/1, times as numbers", 3, 5,
            [](const Args& a) {
              return print_status(qvam_set_ac_config(flag(a[0]), flag(a[1]), flag(a[2]),
                                                     number(a, 3), number(a, 4)));
            });
CTL_COMMAND("build_inventory", "SCANID [CMD]", "build the inventory (code 24)", 1, 2,
            [](const Args& a) {
              const int cmd =
                  a.size() > 1 ? static_cast<int>(std::strtol(a[1].c_str(), nullptr, 0)) : 0;
              return print_status(qvam_build_inventory(wide(a[0]), cmd));
            });
CTL_COMMAND("build_inventory_", "SCANID CMD [EXTRA]",
            "build the inventory with an extra text (code 24)", 2, 3, [](const Args& a) {
              std::string extra = a.size() > 2 ? a[2] : std::string();
              return print_status(qvam_build_inventory_(
                  wide(a[0]), static_cast<int>(std::strtol(a[1].c_str(), nullptr, 0)),
                  a.size() > 2 ? &extra[0] : nullptr));
            });
CTL_COMMAND("set_ruleset", "APPEND RULESETID RULESETFILE",
            "load (APPEND 0) or add (APPEND 1) a ruleset (code 26)", 3, 3, [](const Args& a) {
              return print_status(qvam_set_ruleset(flag(a[0]), wide(a[1]), wide(a[2])));
            });
CTL_COMMAND("ac_check_running_processes", "",
            "check the running processes (code 30); prints the counts and the fail list", 0, 0,
            [](const Args&) {
              unsigned int processes = 0, fails = 0;
              std::wstring list;
              const int status = qvam_ac_check_running_processes(processes, fails, list);
              const int rc = print_status(status);
              if (status == 0) {
                field("numProcesses", processes);
                field("numFails", fails);
                field("failList", utf8(list));
              }
              return rc;
            });
CTL_COMMAND("get_ac_metrics", "", "print the two metrics texts (code 29)", 0, 0, [](const Args&) {
  std::wstring first;
  std::string second;
  const int status = qvam_get_ac_metrics(first, second);
  const int rc = print_status(status);
  if (status == 0) {
    field("first", utf8(first));
    field("second", second);
  }
  return rc;
});
CTL_COMMAND("get_inventory", "LASTITEMID LIMIT SOURCE", "print an inventory file name (code 25)", 3,
            3, [](const Args& a) {
              std::wstring file;
              const int status = qvam_get_inventory(number(a, 0), number(a, 1),
                                                    static_cast<unsigned int>(number(a, 2)), file);
              const int rc = print_status(status);
              if (status == 0) field("inventoryFile", utf8(file));
              return rc;
            });
CTL_COMMAND("get_ac_status", "", "print the application-control status record (code 28)", 0, 0,
            [](const Args&) {
              QvAc_Status s;
              const int status = qvam_get_ac_status(s);
              const int rc = print_status(status);
              if (status != 0) return rc;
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
              field("rulesetList", utf8(s.rulesetList));
              return rc;
            });
