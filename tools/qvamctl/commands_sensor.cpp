// Sensor, SAP scan and driver status commands.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ctl.h"
#include "qvam/amInterface.h"

using ctl::Args;
using ctl::print_flag;
using ctl::print_status;
using ctl::print_text;

namespace {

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

int sensor_query(void (*query)(std::string&, unsigned int, unsigned long, unsigned long),
                 const Args& a) {
  std::string result;
  query(result, static_cast<unsigned int>(number(a[0])), number(a[1]), number(a[2]));
  return print_text(result);
}

int handle_sensor_cmd(const Args& a) {
  std::string response;
  const unsigned int id = static_cast<unsigned int>(number(a[0]));
  const char* request = ctl::arg_or_null(a, 1);
  const int r = qvam_handle_sensor_command(response, id, request, request ? a[1].size() : 0);
  std::printf("status %d\n", r);
  if (!response.empty()) {
    std::fwrite(response.data(), 1, response.size(), stdout);
    std::printf("\n");
  }
  return r == 0 ? 0 : 1;
}

int sap_status(const Args&) {
  QvSap_Status s;
  std::string error;
  if (!qvam_sap_get_status(s, error)) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  std::printf("session %" PRIu64 "\nsessionRejected %" PRIu64 "\nsessionTotal %" PRIu64
              "\nsessionLastTime %" PRIu64 "\nscanTotal %" PRIu64 "\nscanLastTime %" PRIu64 "\n",
              s.session, s.sessionRejected, s.sessionTotal, s.sessionLastTime, s.scanTotal,
              s.scanLastTime);
  return 0;
}

}  // namespace

CTL_COMMAND("set_sapscan_ability", "0|1", "switch the SAP scan service (code 20; guarded)", 1, 1,
            [](const Args& a) { return print_status(qvam_set_sapscan_ability(a[0] != "0")); });
CTL_COMMAND("get_metrics", "", "print the daemon's metrics text (code 22; guarded)", 0, 0,
            [](const Args&) {
              std::string metrics;
              qvam_get_metrics(metrics);
              return print_text(metrics);
            });
CTL_COMMAND("get_sensor_indicator", "LIMIT LASTID TIMENOW",
            "print the sensor's indicators (code 31; guarded)", 3, 3,
            [](const Args& a) { return sensor_query(qvam_get_sensor_indicator, a); });
CTL_COMMAND("get_sensor_activity", "LIMIT LASTID TIMENOW",
            "print the sensor's activities (code 32; guarded)", 3, 3,
            [](const Args& a) { return sensor_query(qvam_get_sensor_activity, a); });
CTL_COMMAND("handle_sensor_cmd", "CMDID [REQUEST|-]",
            "send a sensor command \"CMDID;REQUEST\" and print the response (code 40; guarded)", 1,
            2, handle_sensor_cmd);
CTL_COMMAND("set_sensor_xdr_config", "TEXT",
            "send the sensor's extended-detection configuration (code 35; guarded)", 1, 1,
            [](const Args& a) {
              return print_status(
                  qvam_set_sensor_xdr_config(wxString::FromUTF8(a[0]).ToStdWstring()));
            });
CTL_COMMAND("sap.status", "", "print the SAP scan counters, or the error (code 48)", 0, 0,
            sap_status);
CTL_COMMAND("reset_blp_failure_count", "", "reset the driver failure count (code 51; guarded)", 0,
            0, [](const Args&) { return print_flag(qvam_reset_blp_failure_count()); });
CTL_COMMAND("get_blp_drivers_status", "", "print the drivers' status text (code 50; guarded)", 0, 0,
            [](const Args&) {
              return print_text(std::string(qvam_get_blp_drivers_status().utf8_str()));
            });
