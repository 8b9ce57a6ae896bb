#include "qvam/wire_sensor.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "qvam/wire.h"

namespace qvam {

void encode_sapscan_switch(bool enable, unsigned char out[kSapScanSwitchSize]) {
  put_u32(out, enable ? 1 : 0);
}

void encode_sensor_query(uint32_t limit, uint64_t last_id, uint64_t time_now,
                         unsigned char out[kSensorQuerySize]) {
  put_u32(out + 0, limit);
  put_u32(out + 4, 0);
  put_u64(out + 8, last_id);
  put_u64(out + 16, time_now);
}

namespace {

size_t decimal_digits(unsigned int value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// A JSON number as an unsigned 64-bit count, truncated toward zero and kept within range (a cast
// of a negative or too large double would be undefined).
uint64_t to_u64(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

size_t sensor_request_text_len(const char* request, unsigned long request_len) {
  return request == nullptr ? 0 : strnlen(request, request_len);
}

size_t sensor_command_body_size(unsigned int cmd_id, const char* request,
                                unsigned long request_len) {
  if (request_len > kMaxBodySize - 6) return 0;
  const size_t documented = static_cast<size_t>(request_len) + 6;
  // Identifier, ';', request text and NUL: longer than documented only for identifiers of five
  // or more digits, which would otherwise cut the end of the request.
  const size_t whole =
      decimal_digits(cmd_id) + 1 + sensor_request_text_len(request, request_len) + 1;
  const size_t size = whole > documented ? whole : documented;
  return size > kMaxBodySize ? 0 : size;
}

void encode_sensor_command(unsigned int cmd_id, const char* request, unsigned long request_len,
                           unsigned char* out, size_t size) {
  if (size == 0) return;
  const size_t text_len = sensor_request_text_len(request, request_len);
  std::snprintf(reinterpret_cast<char*>(out), size, "%u;%.*s", cmd_id, static_cast<int>(text_len),
                request != nullptr ? request : "");
}

bool decode_sap_status(const char* data, size_t len, QvSap_Status* status) {
  *status = QvSap_Status();
  if (data == nullptr || len == 0) return false;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(data, len),
                                                       &cJSON_Delete);
  if (!root) return false;
  auto counter = [&](const char* key) -> uint64_t {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    return cJSON_IsNumber(item) ? to_u64(item->valuedouble) : 0;
  };
  status->session = counter("session");
  status->sessionRejected = counter("sessionRejected");
  status->sessionTotal = counter("sessionTotal");
  status->sessionLastTime = counter("sessionLastTime");
  status->scanTotal = counter("scanTotal");
  status->scanLastTime = counter("scanLastTime");
  return true;
}

}  // namespace qvam
