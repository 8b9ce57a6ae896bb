// Sensor, SAP scan and driver status commands.

#include <wx/log.h>

#include <cstring>
#include <new>
#include <string>

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/request_body.h"
#include "qvam/trace.h"
#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_sensor.h"

using namespace qvam;
using Rq = QvAmRqHdr;

namespace {

// Carries sensor, SAP scan and driver requests to the daemon and hands the replies back through
// output arguments or return values. The usual path is a ready() check, a body encoded into a
// fixed array or a RequestBody, then send() or query(). Reply bytes are copied out while the
// ReplyBody is still in scope. Text replies mostly go through take_reply_on_success, which leaves
// the caller's string alone on a failed status.
constexpr char kSapNotReady[] = "Anti-Malware service not ready";
constexpr char kSapIncomplete[] = "Interprocess seems incomplete";

// Hands the reply bytes to `out` when the status is 0 (an empty text when no body came);
// otherwise `out` keeps what it held.
void take_reply_on_success(int status, const ReplyBody& reply, std::string& out) {
  if (status != 0) return;
  try {
    // Copies by length, so zero bytes in the reply survive. A null body has to come with length 0,
    // since "" has nothing more to read. If the allocation fails, the string keeps its old
    // content.
    out.assign(reply.data != nullptr ? reply.data : "", reply.len);
  } catch (const std::bad_alloc&) {
  }
}

// The status is not passed on: after a failed query the caller sees only that the result is
// unchanged.
void sensor_query(int code, std::string& result, unsigned int limit, unsigned long lastId,
                  unsigned long timeNow) {
  unsigned char body[kSensorQuerySize];
  encode_sensor_query(limit, lastId, timeNow, body);
  ReplyBody reply;
  const int status = query(code, nullptr, reply, body, sizeof body);
  take_reply_on_success(status, reply, result);
}

}  // namespace

int qvam_set_sapscan_ability(bool enable) {
  if (!ready(__func__)) return 0;
  AM_TRACE("Linux AM set sapscan ability -- enable(%d)", enable ? 1 : 0);
  unsigned char flag[kSapScanSwitchSize];
  encode_sapscan_switch(enable, flag);
  return send(Rq::set_sapscan_ability, nullptr, flag, sizeof flag);
}

int qvam_get_metrics(std::string& metrics) {
  if (!ready(__func__)) return 0;
  ReplyBody reply;
  const int status = query(Rq::get_metrics, nullptr, reply);
  take_reply_on_success(status, reply, metrics);
  // Gives 0 even when the query failed; in that case metrics still holds what the caller put
  // there.
  return 0;
}

void qvam_get_sensor_indicator(std::string& result, unsigned int limit, unsigned long lastId,
                               unsigned long timeNow) {
  if (!ready(__func__)) return;
  sensor_query(Rq::get_sensor_indicator, result, limit, lastId, timeNow);
}

void qvam_get_sensor_activity(std::string& result, unsigned int limit, unsigned long lastId,
                              unsigned long timeNow) {
  if (!ready(__func__)) return;
  sensor_query(Rq::get_sensor_activity, result, limit, lastId, timeNow);
}

int qvam_handle_sensor_command(std::string& response, const unsigned int& cmdId,
                               const char* request, unsigned long requestLen) {
  if (!ready(__func__)) return -1;
  const size_t size = sensor_command_body_size(cmdId, request, requestLen);
  if (size == 0) return -1;  // beyond what one request can carry
  RequestBody body(size);
  if (!body) return -1;
  encode_sensor_command(cmdId, request, requestLen, body.data(), body.size());
  ReplyBody reply;
  const int status = query(Rq::sensor_handle_command, nullptr, reply, body.data(), body.size());
  // The length check makes an empty reply leave response as it was; take_reply_on_success alone
  // would clear it. The status is returned either way.
  if (status == 0 && reply.len >= 1) take_reply_on_success(status, reply, response);
  return status;
}

int qvam_set_sensor_xdr_config(const std::wstring& config) {
  if (!ready(__func__)) return -1;
  const wxString text(config);
  const wxScopedCharBuffer utf8 = text.utf8_str();  // points into `text`
  const size_t len = utf8.length();
  // The body is one byte longer than the text, so a 5-byte configuration needs 6 bytes and an
  // empty one still sends 1. The limit is checked on that larger size, before anything is
  // allocated.
  if (len + 1 > kMaxBodySize) return -1;
  RequestBody body(len + 1);
  if (!body) {
    wxLogSysError("calloc failed");
    return -1;
  }
  // Fills only the first len bytes; the extra last byte stays as RequestBody set it up.
  if (len > 0) std::memcpy(body.data(), utf8.data(), len);
  return send(Rq::set_sensor_xdr_config, nullptr, body.data(), body.size());
}

bool qvam_sap_get_status(QvSap_Status& status, std::string& error) {
  // Tests the mode directly instead of through ready(), and sets a reason text for the caller.
  if (qvam_get_scanmode() == QVAM_SCANMODE_DISABLE) {
    error = kSapNotReady;
    return false;
  }
  ReplyBody reply;
  if (query(Rq::sap_get_status, nullptr, reply) != 0 || reply.data == nullptr) {
    error = kSapIncomplete;
    return false;
  }
  if (!decode_sap_status(reply.data, reply.len, &status)) {
    error = kSapIncomplete;  // the record stays zeroed
    return false;
  }
  return true;
}

bool qvam_reset_blp_failure_count() {
  if (!ready(__func__)) return false;
  return send(Rq::reset_blp_failure_count) == 0;
}

wxString qvam_get_blp_drivers_status() {
  if (!ready(__func__)) return wxString();
  ReplyBody reply;
  query(Rq::get_blp_drivers_status, nullptr, reply);  // the text counts whatever the status
  if (reply.data == nullptr || reply.len == 0) return wxString();
  try {
    return wx_of_utf8(reply.data, reply.len);  // strict; invalid UTF-8 gives an empty text
  } catch (const std::bad_alloc&) {
    return wxString();
  }
}
