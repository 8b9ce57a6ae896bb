// Integrity monitoring commands. All are global and guarded: give --mode 1 or 2.

#include <climits>
#include <string>
#include <vector>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;
using ctl::field;
using ctl::flag_arg;
using ctl::print_status;
using ctl::unsigned_arg;

namespace {

// A comma-separated list; "" or "-" is an empty list.
std::vector<std::string> list_arg(const Args& a, size_t i) {
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". An element
  // can't itself contain a comma, as there is no escape for it.
  std::vector<std::string> out;
  const std::string& arg = a[i];
  // Without this test an empty argument would give a list of one empty string instead of no
  // elements.
  if (arg.empty() || arg == "-") return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = arg.find(',', start);
    // With "x,yz" the first pass finds the comma at 1 and takes "x"; the second starts at 2, finds
    // none and takes the rest, "yz", after which the list is returned.
    out.push_back(
        arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// A text and its byte length, or null and 0 for "-".
struct Text {
  // Borrowed from the argument string, not copied, so a Text is valid only as long as the Args it
  // came from.
  const char* data;
  int len;
};
Text text_arg(const Args& a, size_t i) {
  const char* p = ctl::arg_or_null(a, i);
  // The length is that of the argument without its closing NUL, and is 0 whenever the pointer is
  // null, so the pair never claims bytes that are not there.
  return {p, p ? static_cast<int>(a[i].size()) : 0};
}

}  // namespace

CTL_COMMAND("im_build_baseline", "qvam_im_build_baseline", "", "build the integrity baseline",
            QvAmRqHdr::im_build_baseline, "",
            "status N: the daemon's status, -1 when skipped or the exchange failed. The daemon "
            "reports the completed baseline on the event channel (qvamctl events).",
            0, 0, [](const Args&) { return print_status(qvam_im_build_baseline()); });
CTL_COMMAND("im_scan_for_changes", "qvam_im_scan_for_changes", "",
            "scan for changes against the baseline", QvAmRqHdr::im_scan_for_changes, "",
            "status N: the daemon's status, -1 when skipped or the exchange failed. The daemon "
            "reports the changes found on the event channel (qvamctl events).",
            0, 0, [](const Args&) { return print_status(qvam_im_scan_for_changes()); });
CTL_COMMAND("im_get_status", "qvam_im_get_status", "",
            "print the integrity-monitoring status record", QvAmRqHdr::im_get_status, "",
            "status N (0, or -1 when skipped, failed or the reply is malformed); on success the "
            "record: buildingBaseline, scanningForChanges, baselineExists, importingRuleset "
            "(flags), baselineItemsAdded, baselineBytesAdded, baselineItemsVisited, "
            "baselineScanTime, rulesetError (numbers), migrationComplete (flag) and rulesetList "
            "(the daemon's bytes).",
            0, 0, [](const Args&) {
              QvIm_Status s;
              const int rc = print_status(qvam_im_get_status(s));
              if (rc != 0) return rc;
              field("buildingBaseline", s.buildingBaseline);
              field("scanningForChanges", s.scanningForChanges);
              field("baselineExists", s.baselineExists);
              field("importingRuleset", s.importingRuleset);
              field("baselineItemsAdded", s.baselineItemsAdded);
              field("baselineBytesAdded", s.baselineBytesAdded);
              field("baselineItemsVisited", s.baselineItemsVisited);
              field("baselineScanTime", s.baselineScanTime);
              field("rulesetError", s.rulesetError);
              field("migrationComplete", s.migrationComplete);
              field("rulesetList", s.rulesetList);
              return rc;
            });
CTL_COMMAND("im_migrate_baseline", "qvam_im_migrate_baseline", "DBPATH DBKEY",
            "migrate an existing baseline database", QvAmRqHdr::im_migrate_baseline,
            "body: DBPATH, a NUL, DBKEY, a NUL and one more zero byte, the bytes as given. The key "
            "is never traced.",
            "status N: the daemon's status, -1 when skipped or the exchange failed.", 2, 2,
            [](const Args& a) { return print_status(qvam_im_migrate_baseline(a[0], a[1])); });
CTL_COMMAND(
    "im_set_ruleset", "qvam_im_set_ruleset", "UPDATE RULESETID RULESETFILE",
    "load (UPDATE 0) or update (UPDATE 1) an integrity-monitoring ruleset",
    QvAmRqHdr::im_set_ruleset,
    "body: one byte UPDATE, RULESETID and a NUL, RULESETFILE and a NUL, the bytes as given.",
    "status N: the daemon's status, -1 when skipped or the exchange failed.", 3, 3,
    [](const Args& a) {
      return print_status(qvam_im_set_ruleset(flag_arg(a, 0, "UPDATE"), a[1], a[2]));
    });
CTL_COMMAND("im_get_baseline", "qvam_im_get_baseline", "LASTITEMID LASTTIME LIMIT ENTITYTYPE",
            "ask for a baseline file", QvAmRqHdr::im_get_baseline,
            "body: 32 bytes, LASTITEMID, LASTTIME and LIMIT (unsigned 64-bit) at offsets 0, 8 and "
            "16, ENTITYTYPE (unsigned 32-bit) at 24.",
            "status N (0, or -1 when skipped, failed or the daemon's status is not 0); on success "
            "baselineFile.",
            4, 4, [](const Args& a) {
              const unsigned long last = unsigned_arg(a, 0, "LASTITEMID");
              const unsigned long time = unsigned_arg(a, 1, "LASTTIME");
              const unsigned long limit = unsigned_arg(a, 2, "LIMIT");
              const auto type =
                  static_cast<unsigned int>(unsigned_arg(a, 3, "ENTITYTYPE", UINT_MAX));
              std::wstring file;
              const int rc = print_status(qvam_im_get_baseline(last, time, limit, type, file));
              if (rc == 0) field("baselineFile", file);
              return rc;
            });
CTL_COMMAND("set_rtim_config", "qvam_set_rtim_config", "ENABLE LIST1 LIST2 LIST3",
            "configure real-time integrity monitoring from three lists", QvAmRqHdr::rtim_set_config,
            "body: a 64-byte head (total length, ENABLE, and the offset and count of each list), "
            "the elements of the three lists each with a NUL, and 8 zero bytes. Each LIST is "
            "comma-separated; \"\" or - is an empty list.",
            "status N: the daemon's status, -1 when skipped or the exchange failed, -12 when the "
            "body cannot be allocated.",
            4, 4, [](const Args& a) {
              const bool enable = flag_arg(a, 0, "ENABLE");
              std::vector<std::string> l1 = list_arg(a, 1), l2 = list_arg(a, 2),
                                       l3 = list_arg(a, 3);
              return print_status(qvam_set_rtim_config(enable, l1, l2, l3));
            });
CTL_COMMAND("im_realtime_status", "qvam_im_realtime_status", "ENABLE TEXT1 TEXT2 TEXT3",
            "configure real-time integrity monitoring from three ';'-separated texts",
            QvAmRqHdr::rtim_set_config,
            "body: as set_rtim_config, with each TEXT cut at every ';' and its empty pieces "
            "dropped; - for none.",
            "status N: the daemon's status, -1 when skipped or the exchange failed, -12 when the "
            "body cannot be allocated.",
            4, 4, [](const Args& a) {
              const bool enable = flag_arg(a, 0, "ENABLE");
              const Text t1 = text_arg(a, 1), t2 = text_arg(a, 2), t3 = text_arg(a, 3);
              return print_status(qvam_im_realtime_status(enable, t1.data, t1.len, t2.data, t2.len,
                                                          t3.data, t3.len));
            });
