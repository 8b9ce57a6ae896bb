// Application control commands.

#include <wx/log.h>

#include <new>
#include <string>
#include <utility>

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/limits.h"
#include "qvam/request_body.h"
#include "qvam/trace.h"
#include "qvam/utf8.h"
#include "qvam/wire_ac.h"

using namespace qvam;
using Rq = QvAmRqHdr;

namespace {

// The decoders read unsigned bytes while the reply owns plain char data. The pointer is borrowed
// and dangles once `reply` is destroyed, so decode while it is in scope.
const unsigned char* bytes(const ReplyBody& reply) {
  return reinterpret_cast<const unsigned char*>(reply.data);
}

// A query's reply that can be decoded: status 0 and a body.
bool answered(int status, const ReplyBody& reply) {
  // Status 0 with an empty body counts as no answer, so the decoders are never handed a null
  // pointer or a zero length.
  return status == 0 && reply.data != nullptr && reply.len > 0;
}

}  // namespace

int qvam_set_ac_config(bool enabled, bool lockdown, bool autoAuthorize,
                       unsigned long autoAuthorizeStartTime, unsigned long autoAuthorizeEndTime) {
  // A skipped command returns -1, the same value as a failed exchange, so callers cannot tell the
  // two apart.
  if (!ready(__func__)) return -1;
  AM_TRACE(
      "set ac config with enabled(%d), lockdown(%d), autoAuthorize(%d), "
      "autoAuthorizeStartTime(%lu), autoAuthorizeEndTime(%lu)",
      enabled ? 1 : 0, lockdown ? 1 : 0, autoAuthorize ? 1 : 0, autoAuthorizeStartTime,
      autoAuthorizeEndTime);
  unsigned char body[kAcConfigSize];
  encode_ac_config(enabled, lockdown, autoAuthorize, autoAuthorizeStartTime, autoAuthorizeEndTime,
                   body);
  // The null uuid makes this a global request. The daemon's status is passed through unchanged,
  // unlike in the queries below, which reduce every failure to -1.
  return send(Rq::ac_set_config, nullptr, body, sizeof body);
}

int qvam_build_inventory_(const std::wstring& scanId, int cmd, char* extra) {
  // Both build functions skip under the name the callers know.
  if (!ready("qvam_build_inventory")) return -1;
  // The text conversions allocate. An exhausted heap is turned into -1 here because the exported
  // commands must not throw.
  try {
    const std::string scan_id = utf8_of(scanId);
    unsigned char body[kInventoryBuildSize];
    // The limit applies to the converted bytes, not to the wide characters: 200 characters of
    // three bytes each make 600 bytes and are refused, although 200 ASCII characters fit.
    if (!encode_inventory_build(scan_id, cmd, extra, body)) {
      AM_TRACE("scanId of %zu bytes or extra text does not fit the inventory request, not sent",
               scan_id.size());
      return -1;
    }
    AM_TRACE("build inventory with cmd(%d) and scanId(%s)", cmd, scan_id.c_str());
    return send(Rq::ac_build_inventory, nullptr, body, sizeof body);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_build_inventory(const std::wstring& scanId, int cmd) {
  return qvam_build_inventory_(scanId, cmd, nullptr);
}

int qvam_set_ruleset(bool append, const std::wstring& rulesetId, const std::wstring& rulesetFile) {
  if (!ready(__func__)) return -1;
  try {
    const std::string id = utf8_of(rulesetId);
    const std::string file = utf8_of(rulesetFile);
    AM_TRACE("set ruleset with append(%d), rulesetId(%s), rulesetFile(%s)", append ? 1 : 0,
             id.c_str(), file.c_str());
    const size_t size = ac_ruleset_body_size(id.size(), file.size());
    if (size > kMaxBodySize) return -1;
    RequestBody body(size);
    if (!body) {
      wxLogSysError("calloc failed");
      return -1;
    }
    encode_ac_ruleset_body(append, id, file, body.data());
    return send(Rq::ac_set_rulesets, nullptr, body.data(), body.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_ac_check_running_processes(unsigned int& numProcesses, unsigned int& numFails,
                                    std::wstring& failList) {
  if (!ready(__func__)) return -1;
  try {
    {
      // The inner block ends the reply's lifetime before the trace converts the list, so the two
      // buffers are not held together.
      ReplyBody reply;
      const int status = query(Rq::ac_check_running_process, nullptr, reply);
      // Whatever non-zero status the daemon gave, the caller sees only -1; the status itself goes
      // to the log.
      if (!answered(status, reply)) {
        wxLogSysError(
            "qvam_ac_check_running_processes get error with ret(%d), data(%p) and data_len(%d)",
            status, static_cast<void*>(reply.data), static_cast<int>(reply.len));
        return -1;
      }
      // Decoding into a local keeps the caller's values intact when the length checks fail.
      RunningProcesses got;
      switch (decode_running_processes(bytes(reply), reply.len, &got)) {
        case ReplyCheck::short_head:
          wxLogSysError(
              "qvam_ac_check_running_processes get error with data_len(%d) shorter than the "
              "reply head (%d bytes)",
              static_cast<int>(reply.len), static_cast<int>(kRunningProcessesHeadSize));
          return -1;
        // The message prints got.totalLen, so the decoder has to fill that field even when it
        // reports a mismatch.
        case ReplyCheck::length_mismatch:
          wxLogSysError(
              "qvam_ac_check_running_processes get error with data_len(%d) != st->totalLen(%d)",
              static_cast<int>(reply.len), got.totalLen);
          return -1;
        case ReplyCheck::ok:
          break;
      }
      numProcesses = got.numProcesses;
      numFails = got.numFails;
      // When the reply has no list, the trace below shows the text the caller passed in.
      if (got.hasFailList) failList = std::move(got.failList);
    }
    AM_TRACE(
        "qvam_ac_check_running_processes success with numProcesses(%d), numFails(%d) and "
        "failList(%s)",
        static_cast<int>(numProcesses), static_cast<int>(numFails), utf8_of(failList).c_str());
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_get_ac_metrics(std::wstring& first, std::string& second) {
  if (!ready(__func__)) return -1;
  try {
    ReplyBody reply;
    const int status = query(Rq::ac_get_metrics, nullptr, reply);
    if (!answered(status, reply)) return -1;
    // The decoder's bool becomes the 0 or -1 of the interface, and the reply body is freed after
    // that.
    return decode_ac_metrics(bytes(reply), reply.len, &first, &second) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_get_inventory(unsigned long lastItemId, unsigned long limit, unsigned int source,
                       std::wstring& inventoryFile) {
  if (!ready(__func__)) return -1;
  try {
    {
      unsigned char body[kInventoryQuerySize];
      encode_inventory_query(lastItemId, limit, source, body);
      ReplyBody reply;
      const int status = query(Rq::ac_get_inventory, nullptr, reply, body, sizeof body);
      // A daemon status of 5, for example, comes back as -1, and inventoryFile is left alone.
      if (!answered(status, reply)) return -1;
      if (!decode_inventory(bytes(reply), reply.len, &inventoryFile)) return -1;
    }
    AM_TRACE("get inventory with lastItemId(%lu), limit(%lu), source(%u), inventoryFile(%s)",
             lastItemId, limit, source, utf8_of(inventoryFile).c_str());
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_get_ac_status(QvAc_Status& status) {
  if (!ready(__func__)) return -1;
  try {
    ReplyBody reply;
    // Named `rc` because `status` is already the caller's output record.
    const int rc = query(Rq::ac_get_status, nullptr, reply);
    if (!answered(rc, reply)) return -1;
    return decode_ac_status(bytes(reply), reply.len, &status) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
