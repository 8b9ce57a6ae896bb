// Sensor, SAP scan and driver status commands. All are global.

#include <climits>
#include <string>

#include "amInterface.h"
#include "ctl.h"

using ctl::Args;
using ctl::field;
using ctl::print_flag;
using ctl::print_status;
using ctl::print_text;
using ctl::unsigned_arg;

namespace {

using SensorQuery = void (*)(std::string&, unsigned int, unsigned long, unsigned long);

// Shared by get_sensor_indicator and get_sensor_activity, whose exported functions have the same
// signature and differ in the request they send. The arguments are read by position, so both
// commands must keep exactly three of them in the order LIMIT, LASTID, TIMENOW.
int sensor_query(SensorQuery query, const Args& a) {
  // LIMIT is 32 bits wide in the request, so it is held to UINT_MAX here; the other two may use
  // the full 64 bits. All three are parsed before the query, so a bad TIMENOW sends nothing.
  const auto limit = static_cast<unsigned int>(unsigned_arg(a, 0, "LIMIT", UINT_MAX));
  const unsigned long last_id = unsigned_arg(a, 1, "LASTID");
  const unsigned long time_now = unsigned_arg(a, 2, "TIMENOW");
  // The query returns nothing, so this text is the only sign of its outcome. It stays empty when
  // the call is skipped or fails, and print_text then gives exit status 1.
  std::string result;
  query(result, limit, last_id, time_now);
  return print_text(result, "result");
}

}  // namespace

// The offsets follow from alignment: 4 bytes of LIMIT, 4 of padding, then two 8-byte numbers, 24
// in all. The literal is joined to its neighbours at compile time, so it ends with the full stop
// that the guard phrase, which starts with a space, needs before it.
#define CTL_SENSOR_QUERY_BODY                                                                  \
  "body: 24 bytes, LIMIT (unsigned 32-bit) at offset 0, LASTID and TIMENOW (unsigned 64-bit) " \
  "at 8 and 16."

CTL_COMMAND("set_sapscan_ability", "qvam_set_sapscan_ability", "0|1", "switch the SAP scan service",
            QvAmRqHdr::set_sapscan_ability, "body: 4 bytes, 1 or 0 as an unsigned 32-bit number.",
            "status N: the daemon's status, -1 when the exchange failed.", 1, 1, [](const Args& a) {
              return print_status(qvam_set_sapscan_ability(ctl::flag_arg(a, 0, "the flag")));
            });
CTL_COMMAND("get_metrics", "qvam_get_metrics", "", "print the daemon's metrics text",
            QvAmRqHdr::get_metrics, "",
            "The reply text when the daemon's status is 0 (JSON: metrics); \"(empty)\" and exit "
            "status 1 otherwise.",
            0, 0, [](const Args&) {
              std::string metrics;
              qvam_get_metrics(metrics);
              return print_text(metrics, "metrics");
            });
CTL_COMMAND("get_sensor_indicator", "qvam_get_sensor_indicator", "LIMIT LASTID TIMENOW",
            "print the sensor's indicators", QvAmRqHdr::get_sensor_indicator,
            "body: 24 bytes, LIMIT (unsigned 32-bit) at offset 0, LASTID and TIMENOW (unsigned "
            "64-bit) at 8 and 16.",
            "The reply text when the daemon's status is 0 (JSON: result); \"(empty)\" and exit "
            "status 1 otherwise.",
            3, 3, [](const Args& a) { return sensor_query(qvam_get_sensor_indicator, a); });
CTL_COMMAND("get_sensor_activity", "qvam_get_sensor_activity", "LIMIT LASTID TIMENOW",
            "print the sensor's activities", QvAmRqHdr::get_sensor_activity,
            "body: 24 bytes, LIMIT (unsigned 32-bit) at offset 0, LASTID and TIMENOW (unsigned "
            "64-bit) at 8 and 16.",
            "The reply text when the daemon's status is 0 (JSON: result); \"(empty)\" and exit "
            "status 1 otherwise.",
            3, 3, [](const Args& a) { return sensor_query(qvam_get_sensor_activity, a); });
CTL_COMMAND("handle_sensor_cmd", "qvam_handle_sensor_command", "CMDID [REQUEST|-]",
            "send a command to the sensor", QvAmRqHdr::sensor_handle_command,
            "body: the text \"CMDID;REQUEST\" with NUL bytes up to the length of REQUEST + 6 (a "
            "CMDID of more than four digits cuts as many bytes off the end of REQUEST); - or no "
            "REQUEST sends \"CMDID;\".",
            "status N (the daemon's status, -1 when skipped or failed), then the response text "
            "if one came with status 0 (JSON: response).",
            1, 2, [](const Args& a) {
              const auto id = static_cast<unsigned int>(unsigned_arg(a, 0, "CMDID", UINT_MAX));
              const char* request = ctl::arg_or_null(a, 1);
              std::string response;
              const int rc = print_status(
                  qvam_handle_sensor_command(response, id, request, request ? a[1].size() : 0));
              if (!response.empty()) ctl::value("response", response);
              return rc;
            });
CTL_COMMAND("set_sensor_xdr_config", "qvam_set_sensor_xdr_config", "TEXT",
            "send the sensor's extended-detection configuration", QvAmRqHdr::set_sensor_xdr_config,
            "body: TEXT as UTF-8 and a NUL.",
            "status N: the daemon's status, -1 when skipped or the exchange failed.", 1, 1,
            [](const Args& a) {
              const std::wstring config = ctl::utf8_arg(a, 0, "TEXT").ToStdWstring();
              return print_status(qvam_set_sensor_xdr_config(config));
            });
CTL_COMMAND("sap.status", "qvam_sap_get_status", "", "print the SAP scan service's counters",
            QvAmRqHdr::sap_get_status, "",
            "session, sessionRejected, sessionTotal, sessionLastTime, scanTotal and scanLastTime "
            "from the daemon's JSON reply; or error TEXT and exit status 1.",
            0, 0, [](const Args&) {
              QvSap_Status s;
              std::string error;
              if (!qvam_sap_get_status(s, error)) {
                field("error", error);
                return 1;
              }
              field("session", s.session);
              field("sessionRejected", s.sessionRejected);
              field("sessionTotal", s.sessionTotal);
              field("sessionLastTime", s.sessionLastTime);
              field("scanTotal", s.scanTotal);
              field("scanLastTime", s.scanLastTime);
              return 0;
            });
CTL_COMMAND("reset_blp_failure_count", "qvam_reset_blp_failure_count", "",
            "reset the drivers' failure count", QvAmRqHdr::reset_blp_failure_count, "",
            "true when the daemon's status is 0, else false and exit status 1 (JSON: result).", 0,
            0, [](const Args&) { return print_flag(qvam_reset_blp_failure_count()); });
CTL_COMMAND("get_blp_drivers_status", "qvam_get_blp_drivers_status", "",
            "print the drivers' status text", QvAmRqHdr::get_blp_drivers_status, "",
            "The reply text whatever the daemon's status (JSON: text); \"(empty)\" and exit "
            "status 1 when none came.",
            0, 0, [](const Args&) { return print_text(qvam_get_blp_drivers_status()); });
