// Interactive scans and quarantine commands.

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/limits.h"
#include "qvam/trace.h"
#include "qvam/utf8.h"

using namespace qvam;
using Rq = QvAmRqHdr;

namespace {

// A quarantine request always names a target: this one when the caller names none.
constexpr char kQuarantineUuid[] = "0000-0000-0000";

// Error codes of a synchronous scan that did not come back with an answer.
constexpr int kSyncNoDaemonOrFailed = 247;
constexpr int kSyncNoAnswer = 255;

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The UTF-8 bytes of a text; empty when it has no UTF-8 form.
std::string utf8_text(const wxString& text) {
  std::string out;
  encode_utf8(text.wc_str(), text.length(), &out);
  return out;
}

int query_utf8(int code, const char* uuid, const std::string& text, ReplyBody& reply) {
  if (text.size() > kMaxBodySize) return -1;
  return query(code, uuid, reply, text.data(), text.size());
}

// Exactly the reply's bytes, decoded; empty when they are not valid UTF-8.
wxString answer_text(const ReplyBody& reply) {
  return wxString(wide_of_utf8(reply.data, reply.len));
}

int send_quarantine(int code, const char* uuid, const std::string& file) {
  if (file.size() > kMaxBodySize) return -1;
  return send(code, uuid, file.data(), file.size());
}

}  // namespace

int qvam_recommendation_scan(const char* uuid, wxString& request, wxString& response) {
  try {
    ReplyBody reply;
    const int status = query_utf8(Rq::reco_scan, uuid, utf8_text(request), reply);
    if (reply.data != nullptr) response = answer_text(reply);
    return status;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int qvam_scan_sync_manual(const char* uuid, wxString& request, wxString& response) {
  try {
    if (!qvam_get_qvam_running()) {
      scan_sync_error_report(kSyncNoDaemonOrFailed, request, response);
      return 0;
    }
    ReplyBody reply;
    const int status = query_utf8(Rq::sync_manual, uuid, utf8_text(request), reply);
    if (status != 0) {
      scan_sync_error_report(kSyncNoDaemonOrFailed, request, response);
    } else if (reply.data == nullptr || reply.len == 0) {
      scan_sync_error_report(kSyncNoAnswer, request, response);
    } else {
      response = answer_text(reply);
    }
  } catch (const std::bad_alloc&) {
    // The caller gets what response held before.
  }
  return 0;
}

int scan_sync_error_report(int errorCode, wxString request, wxString& response) {
  if (request.empty()) return -1;
  try {
    Json report(cJSON_CreateObject(), &cJSON_Delete);
    if (!report) return 0;
    cJSON_AddNumberToObject(report.get(), "errorCode", errorCode);
    cJSON_AddNumberToObject(report.get(), "numOfFileScanned", 0);
    cJSON_AddNumberToObject(report.get(), "numOfFileInfected", 0);
    const std::string text = utf8_text(request);
    Json parsed(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete);
    if (cJSON_IsObject(parsed.get())) {
      // A member that is no string has no value to copy and is left out.
      for (const char* key : {"batchID", "traceID"}) {
        const cJSON* member = cJSON_GetObjectItemCaseSensitive(parsed.get(), key);
        if (cJSON_IsString(member) && member->valuestring != nullptr) {
          cJSON_AddStringToObject(report.get(), key, member->valuestring);
        }
      }
    }
    parsed.reset();
    cJSON_AddArrayToObject(report.get(), "infectedFiles");
    std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(report.get()),
                                                         &cJSON_free);
    if (printed) response = wxString(wide_of_utf8(printed.get(), std::strlen(printed.get())));
  } catch (const std::bad_alloc&) {
    // Nothing more can be written; response keeps what it had.
  }
  return 0;
}

int qvam_delete_quarantinedFile(const char* uuid, const wxString& file) {
  const char* target = uuid != nullptr ? uuid : kQuarantineUuid;
  try {
    const std::string name = utf8_text(file);
    AM_TRACE("delete file [%s] [%s]", target, name.c_str());
    const int rc = send_quarantine(Rq::quarantine_delete, target, name);
    if (rc == 0 || rc == 404) return rc;
    AM_TRACE("Failed to delete quarantined file [%s] [%s], rc=%d -> 500", target, name.c_str(), rc);
  } catch (const std::bad_alloc&) {
  }
  return 500;
}

int qvam_restore_quarantinedFile(const char* uuid, const wxString& file, const wxString&) {
  const char* target = uuid != nullptr ? uuid : kQuarantineUuid;
  try {
    const std::string name = utf8_text(file);
    AM_TRACE("restore file [%s] [%s]", target, name.c_str());
    const int rc = send_quarantine(Rq::quarantine_restore, target, name);
    if (rc == 0 || rc == 404) return rc;
    AM_TRACE("Failed to restore quarantined file [%s] [%s], rc=%d -> 500", target, name.c_str(),
             rc);
  } catch (const std::bad_alloc&) {
  }
  return 500;
}
