#pragma once

// Wire layouts of the sensor, SAP and driver commands: body builders and the SAP status decoder.
// Pure functions over byte buffers, no I/O; nothing reads past the length it is given.

#include <cstddef>
#include <cstdint>

#include "amInterface.h"
#include "qvam/limits.h"

namespace qvam {

// ---- SAP scan switch (code 20) ----

constexpr size_t kSapScanSwitchSize = 4;
void encode_sapscan_switch(bool enable, unsigned char out[kSapScanSwitchSize]);

// ---- Sensor queries (codes 31 and 32) ----

constexpr size_t kSensorQuerySize = 24;
// limit (32-bit), 4 zero bytes, lastId, timeNow (64-bit).
void encode_sensor_query(uint32_t limit, uint64_t last_id, uint64_t time_now,
                         unsigned char out[kSensorQuerySize]);

// ---- Sensor command (code 40) ----

// The request text of a sensor command: the bytes of `request` up to its first NUL, never more
// than `request_len`; none when `request` is null.
size_t sensor_request_text_len(const char* request, unsigned long request_len);
// Size of the body that carries "cmdId;request" with its NUL: request_len + 6 bytes, or more when
// the identifier has over four digits, so that the text is never cut. 0 when that size would
// exceed kMaxBodySize.
size_t sensor_command_body_size(unsigned int cmd_id, const char* request,
                                unsigned long request_len);
// Writes "cmdId;request" and its NUL into a zeroed buffer of sensor_command_body_size() bytes.
void encode_sensor_command(unsigned int cmd_id, const char* request, unsigned long request_len,
                           unsigned char* out, size_t size);

// ---- SAP status reply (code 48) ----

// Zeroes `status`, then parses `len` bytes of JSON and takes the six counters from the top-level
// object: a number is truncated toward zero (negative gives 0, beyond the 64-bit range the
// largest value); a missing key or another type gives 0. False when the text is not JSON.
bool decode_sap_status(const char* data, size_t len, QvSap_Status* status);

}  // namespace qvam
