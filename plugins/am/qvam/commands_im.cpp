// Integrity monitoring commands.

#include <wx/log.h>
#include <wx/strconv.h>

#include <new>
#include <string>
#include <vector>

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/request_body.h"
#include "qvam/trace.h"
#include "qvam/utf8.h"
#include "qvam/wire.h"
#include "qvam/wire_im.h"

using namespace qvam;
using Rq = QvAmRqHdr;

namespace {

// Stands for the baseline database key in trace records: the key itself is never traced.
constexpr char kKeyMask[] = "********";

// A body that does not fit the sender's 32-bit length is not sent at all: a length that wrapped
// round would hand the daemon a cut body.
bool sendable(size_t size) { return size <= kMaxBodySize; }

int send_body(int code, const RequestBody& body) {
  return send(code, nullptr, body.data(), body.size());
}

// The element's UTF-8 form; a text that is not valid in the locale's encoding gives an empty one.
std::string locale_to_utf8(const std::string& text) {
  if (text.empty()) return std::string();
  const wxString wide(text.data(), wxConvLibc, text.size());
  const wxScopedCharBuffer utf8 = wide.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

std::vector<std::string> utf8_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& element : list) out.push_back(locale_to_utf8(element));
  return out;
}

// Cuts a UTF-8 text at every ';', drops the empty pieces and gives each piece in the locale's
// encoding (empty when it has no form there). A null or empty text gives an empty list.
std::vector<std::string> split_rtim_text(const char* text, int len) {
  std::vector<std::string> out;
  if (text == nullptr || len <= 0) return out;
  // Strictly: an overlong ';' must not cut the text.
  const wxString decoded(wide_of_utf8(text, static_cast<size_t>(len)));
  size_t start = 0;
  while (start <= decoded.length()) {
    size_t end = decoded.find(wxT(';'), start);
    if (end == wxString::npos) end = decoded.length();
    if (end > start) {
      // The converted bytes live in the piece's own cache: keep the piece while they are read.
      const wxString piece = decoded.substr(start, end - start);
      const wxScopedCharBuffer bytes = piece.mb_str(wxConvLibc);
      out.emplace_back(bytes.data() ? std::string(bytes.data(), bytes.length()) : std::string());
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

int qvam_im_build_baseline() {
  if (!ready(__func__)) return -1;
  AM_TRACE("im build baseline");
  return send(Rq::im_build_baseline);
}

int qvam_im_scan_for_changes() {
  if (!ready(__func__)) return -1;
  AM_TRACE("im scan for changes");
  return send(Rq::im_scan_for_changes);
}

int qvam_im_get_status(QvIm_Status& status) {
  if (!ready(__func__)) return -1;
  ReplyBody reply;
  if (query(Rq::im_get_status, nullptr, reply) != 0 || reply.data == nullptr) return -1;
  if (reply.len == 0) return -1;
  const auto* data = reinterpret_cast<const unsigned char*>(reply.data);
  int32_t total_len;
  // A reply shorter than its head has no totalLen to show and cannot be taken.
  if (!im_status_total_len(data, reply.len, &total_len)) return -1;
  AM_TRACE("qvam_im_get_status data_len %d totalLen is %d sizeof(im_status) %d",
           static_cast<int>(reply.len), total_len, static_cast<int>(kImStatusHeadSize));
  QvIm_Status fresh;
  try {
    if (!decode_im_status(data, reply.len, &fresh)) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  AM_TRACE("qvam_im_get_status rulesetlist_size %d",
           static_cast<int>(total_len - static_cast<int32_t>(kImStatusHeadSize)));
  status = std::move(fresh);
  return 0;
}

int qvam_im_migrate_baseline(const std::string& dbPath, const std::string& dbKey) {
  if (!ready(__func__)) return -1;
  AM_TRACE("im migrate baseline with dbPath(%s), dbKey(%s)", dbPath.c_str(), kKeyMask);
  const size_t size = migration_body_size(dbPath.size(), dbKey.size());
  if (!sendable(size)) return -1;
  RequestBody body(size);
  if (!body) {
    wxLogSysError("calloc failed");
    return -1;
  }
  encode_migration_body(dbPath, dbKey, body.data());
  return send_body(Rq::im_migrate_baseline, body);
}

int qvam_im_set_ruleset(bool update, const std::string& rulesetId, const std::string& rulesetFile) {
  if (!ready(__func__)) return -1;
  AM_TRACE("set im ruleset with update(%d), rulesetId(%s), rulesetFile(%s)", update ? 1 : 0,
           rulesetId.c_str(), rulesetFile.c_str());
  const size_t size = im_ruleset_body_size(rulesetId.size(), rulesetFile.size());
  if (!sendable(size)) return -1;
  RequestBody body(size);
  if (!body) {
    wxLogSysError("calloc failed");
    return -1;
  }
  encode_im_ruleset_body(update, rulesetId, rulesetFile, body.data());
  return send_body(Rq::im_set_ruleset, body);
}

int qvam_im_get_baseline(unsigned long lastItemId, unsigned long lastTime, unsigned long limit,
                         unsigned int entityType, std::wstring& baselineFile) {
  if (!ready(__func__)) return -1;
  unsigned char query_body[kBaselineQuerySize];
  encode_baseline_query(lastItemId, lastTime, limit, entityType, query_body);
  ReplyBody reply;
  if (query(Rq::im_get_baseline, nullptr, reply, query_body, sizeof query_body) != 0 ||
      reply.data == nullptr || reply.len == 0) {
    return -1;
  }
  try {
    const std::string text = reply_text(reply.data, reply.len);
    baselineFile = wide_of_utf8(text.data(), text.size());
    // Traced as it came: bytes that are not UTF-8 (the name is empty then) show as escapes.
    AM_TRACE(
        "get im baseline with lastItemId(%lu), lastTime(%lu), limit(%lu), entityType(%u), "
        "baselineFile(%s)",
        lastItemId, lastTime, limit, entityType, text.c_str());
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int qvam_set_rtim_config(bool enable, std::vector<std::string>& first,
                         std::vector<std::string>& second, std::vector<std::string>& third) {
  if (!ready(__func__)) return -1;
  try {
    const std::vector<std::string> lists[3] = {utf8_list(first), utf8_list(second),
                                               utf8_list(third)};
    const size_t size = rtim_body_size(lists[0], lists[1], lists[2]);
    if (!sendable(size)) return -1;
    RequestBody body(size);
    if (!body) {
      wxLogSysError("calloc failed for rtim config.");
      return -12;
    }
    encode_rtim_body(enable, lists[0], lists[1], lists[2], body.data());
    AM_TRACE("qvam_set_rtim_config is on going...");
    return send_body(Rq::rtim_set_config, body);
  } catch (const std::bad_alloc&) {
    return -12;  // the converted lists could not be held
  }
}

int qvam_im_realtime_status(bool enable, const char* first, int firstLen, const char* second,
                            int secondLen, const char* third, int thirdLen) {
  // An absent third text stands for ";", which is an empty list as well.
  try {
    std::vector<std::string> lists[3] = {split_rtim_text(first, firstLen),
                                         split_rtim_text(second, secondLen),
                                         split_rtim_text(third, thirdLen)};
    return qvam_set_rtim_config(enable, lists[0], lists[1], lists[2]);
  } catch (const std::bad_alloc&) {
    return -12;
  }
}
