// Integrity monitoring commands.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl.h"
#include "qvam/amInterface.h"

using ctl::Args;
using ctl::print_status;

namespace {

bool flag(const std::string& arg) { return arg != "0"; }

// A decimal (or 0x hexadecimal) number; anything else is a usage error.
unsigned long number(const std::string& arg) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(arg.c_str(), &end, 0);
  if (arg.empty() || *end != '\0' || errno != 0 || arg[0] == '-') {
    std::fprintf(stderr, "qvamctl: not a number: %s\n", arg.c_str());
    std::exit(2);
  }
  return value;
}

// A comma-separated list; "" or "-" is an empty list.
std::vector<std::string> list(const std::string& arg) {
  std::vector<std::string> out;
  if (arg.empty() || arg == "-") return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = arg.find(',', start);
    out.push_back(
        arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// A text and its byte length, or null and 0 for "-".
struct Text {
  const char* data;
  int len;
};
Text text(const Args& a, size_t i) {
  const char* p = ctl::arg_or_null(a, i);
  return {p, p ? static_cast<int>(a[i].size()) : 0};
}

int im_get_status(const Args&) {
  QvIm_Status s;
  const int r = qvam_im_get_status(s);
  if (r != 0) return print_status(r);
  std::printf("buildingBaseline %d\nscanningForChanges %d\nbaselineExists %d\n", s.buildingBaseline,
              s.scanningForChanges, s.baselineExists);
  std::printf("importingRuleset %d\nbaselineItemsAdded %" PRIu64 "\nbaselineBytesAdded %" PRIu64
              "\nbaselineItemsVisited %" PRIu64 "\n",
              s.importingRuleset, s.baselineItemsAdded, s.baselineBytesAdded,
              s.baselineItemsVisited);
  std::printf("baselineScanTime %" PRIu64 "\nrulesetError %" PRIu64
              "\nmigrationComplete %d\nrulesetList %s\n",
              s.baselineScanTime, s.rulesetError, s.migrationComplete, s.rulesetList.c_str());
  return 0;
}

int im_get_baseline(const Args& a) {
  std::wstring file;
  const int r = qvam_im_get_baseline(number(a[0]), number(a[1]), number(a[2]),
                                     static_cast<unsigned int>(number(a[3])), file);
  if (r != 0) return print_status(r);
  std::printf("baselineFile %s\n", static_cast<const char*>(wxString(file).utf8_str()));
  return 0;
}

}  // namespace

CTL_COMMAND("im_build_baseline", "", "build the integrity baseline (code 42; guarded)", 0, 0,
            [](const Args&) { return print_status(qvam_im_build_baseline()); });
CTL_COMMAND("im_scan_for_changes", "", "scan for changes against the baseline (code 43; guarded)",
            0, 0, [](const Args&) { return print_status(qvam_im_scan_for_changes()); });
CTL_COMMAND("im_get_status", "", "print the integrity-monitoring status record (code 45; guarded)",
            0, 0, im_get_status);
CTL_COMMAND("im_migrate_baseline", "DBPATH DBKEY",
            "migrate a baseline database (code 46; guarded; the key is never traced)", 2, 2,
            [](const Args& a) { return print_status(qvam_im_migrate_baseline(a[0], a[1])); });
CTL_COMMAND("im_set_ruleset", "0|1 RULESETID RULESETFILE",
            "load an integrity-monitoring ruleset, 1 to update (code 44; guarded)", 3, 3,
            [](const Args& a) {
              return print_status(qvam_im_set_ruleset(flag(a[0]), a[1], a[2]));
            });
CTL_COMMAND("im_get_baseline", "LASTITEMID LASTTIME LIMIT ENTITYTYPE",
            "print the baseline file name (code 47; guarded)", 4, 4, im_get_baseline);
CTL_COMMAND("set_rtim_config", "0|1 LIST1 LIST2 LIST3",
            "configure real-time integrity monitoring from three comma-separated lists, \"\" or - "
            "for an empty one (code 34; guarded)",
            4, 4, [](const Args& a) {
              std::vector<std::string> l1 = list(a[1]), l2 = list(a[2]), l3 = list(a[3]);
              return print_status(qvam_set_rtim_config(flag(a[0]), l1, l2, l3));
            });
CTL_COMMAND("im_realtime_status", "0|1 TEXT1 TEXT2 TEXT3",
            "configure real-time integrity monitoring from three ';'-separated texts, - for none "
            "(code 34; guarded)",
            4, 4, [](const Args& a) {
              const Text t1 = text(a, 1), t2 = text(a, 2), t3 = text(a, 3);
              return print_status(qvam_im_realtime_status(flag(a[0]), t1.data, t1.len, t2.data,
                                                          t2.len, t3.data, t3.len));
            });
