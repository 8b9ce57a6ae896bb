// Answers of the sensor, SAP scan and driver status commands. Malformed bodies get status 22.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "qvam/wire.h"
#include "sim.h"

namespace {

constexpr int32_t kBadBody = 22;

// Stored by sapscan_ability and read by metrics and sap_status; being atomic, it can be shared by
// handlers on different threads without a data race.
std::atomic<bool> sapscan_enabled{false};
// Starts above zero, so blp_drivers_status reports a failure until reset_blp has run; nothing here
// raises it again.
std::atomic<uint64_t> blp_failures{2};

const unsigned char* bytes(const std::string& body) {
  return reinterpret_cast<const unsigned char*>(body.data());
}

// A text for a JSON string: quotes, backslashes and control bytes escaped.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up stay above the control range and pass through unchanged,
  // which keeps UTF-8 text whole; a signed char would make them negative and send them to the
  // escape.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

sim::Reply sapscan_ability(const sim::Request& r) {
  // The size is tested first, so get_u32 never reads past a short body. A refused request leaves
  // the flag as it was.
  if (r.body.size() != 4 || qvam::get_u32(bytes(r.body)) > 1) return {kBadBody, ""};
  sapscan_enabled = qvam::get_u32(bytes(r.body)) == 1;
  return {0, ""};
}

sim::Reply metrics(const sim::Request&) {
  return {0, "{\"filesScanned\":18342,\"threatsFound\":3,\"rtsQueue\":0,\"sapscan\":" +
                 std::string(sapscan_enabled ? "true" : "false") + "}"};
}

sim::Reply sensor_query(const sim::Request& r, const char* kind) {
  // Fixed layout: a 32-bit limit at offset 0, a 64-bit last id at 8 and a 64-bit time at 16. Bytes
  // 4 to 7 are not looked at.
  if (r.body.size() != 24) return {kBadBody, ""};
  const uint32_t limit = qvam::get_u32(bytes(r.body));
  const uint64_t last_id = qvam::get_u64(bytes(r.body) + 8);
  const uint64_t now = qvam::get_u64(bytes(r.body) + 16);
  return {0, std::string("{\"") + kind + "\":[],\"limit\":" + std::to_string(limit) +
                 ",\"lastId\":" + std::to_string(last_id) + ",\"timeNow\":" + std::to_string(now) +
                 "}"};
}
sim::Reply sensor_indicator(const sim::Request& r) { return sensor_query(r, "indicators"); }
sim::Reply sensor_activity(const sim::Request& r) { return sensor_query(r, "activities"); }

sim::Reply xdr_config(const sim::Request& r) {
  // The empty test must come first, because back() on an empty string is undefined. The text
  // itself is not parsed.
  if (r.body.empty() || r.body.back() != '\0') return {kBadBody, ""};
  return {0, ""};
}

sim::Reply sensor_command(const sim::Request& r) {
  // "cmdId;request" NUL, zero-padded
  const size_t nul = r.body.find('\0');
  const size_t semicolon = r.body.find(';');
  // The first non-digit must be the semicolon, so the id is digits only; a semicolon at 0 means an
  // empty id, and one after the NUL lies in the padding. In "12;scan" both searches give 2 and the
  // NUL is at 7.
  if (nul == std::string::npos || semicolon == std::string::npos || semicolon == 0 ||
      semicolon > nul || r.body.find_first_not_of("0123456789") != semicolon) {
    return {kBadBody, ""};
  }
  const std::string id = r.body.substr(0, semicolon);
  // Stops before the NUL, so the padding is dropped: for "12;scan" this takes 7 - 2 - 1 = 4
  // characters.
  const std::string request = r.body.substr(semicolon + 1, nul - semicolon - 1);
  return {0, "{\"cmdId\":" + id + ",\"result\":\"done\",\"request\":" + json_text(request) + "}"};
}

sim::Reply sap_status(const sim::Request&) {
  return {0, std::string("{\"session\":") + (sapscan_enabled ? "2" : "0") +
                 ",\"sessionRejected\":1,\"sessionTotal\":40,\"sessionLastTime\":1767225600,"
                 "\"scanTotal\":350,\"scanLastTime\":1767225660}"};
}

sim::Reply blp_drivers_status(const sim::Request&) {
  // Loaded once, so that the status, the driver line and the count agree even if reset_blp runs
  // meanwhile.
  const uint64_t failures = blp_failures;
  return {failures ? 3 : 0,
          "blp_fs: running\nblp_net: " + std::string(failures ? "failed" : "running") +
              "\nfailures: " + std::to_string(failures)};
}

sim::Reply reset_blp(const sim::Request&) {
  blp_failures = 0;
  return {0, ""};
}

}  // namespace

// The macro builds a variable name from the line number, so two registrations in one file must not
// share a line.
SIM_COMMAND(QvAmRqHdr::set_sapscan_ability, "status 0 for a 4-byte flag 0 or 1, else 22",
            sapscan_ability);
SIM_COMMAND(QvAmRqHdr::get_metrics, "status 0, a JSON text of scan counters", metrics);
SIM_COMMAND(QvAmRqHdr::get_sensor_indicator, "status 0, a JSON text echoing the 24-byte query",
            sensor_indicator);
SIM_COMMAND(QvAmRqHdr::get_sensor_activity, "status 0, a JSON text echoing the 24-byte query",
            sensor_activity);
SIM_COMMAND(QvAmRqHdr::set_sensor_xdr_config, "status 0 for a NUL-terminated text, else 22",
            xdr_config);
SIM_COMMAND(QvAmRqHdr::sensor_handle_command,
            "status 0 and a JSON result for \"cmdId;request\", else 22", sensor_command);
SIM_COMMAND(QvAmRqHdr::sap_get_status, "status 0, the SAP scan counters as JSON", sap_status);
SIM_COMMAND(QvAmRqHdr::get_blp_drivers_status,
            "the driver status text; status 3 while failures are counted", blp_drivers_status);
SIM_COMMAND(QvAmRqHdr::reset_blp_failure_count, "status 0; the failure count becomes 0", reset_blp);
