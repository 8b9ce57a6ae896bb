// Answers of the synchronous scans and the quarantine commands.

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "sim.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string print(const Json& json) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json.get()),
                                                    &cJSON_free);
  return text ? std::string(text.get()) : std::string();
}

// Copies a string member of the request into the answer.
void copy_member(const cJSON* request, cJSON* answer, const char* key) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(request, key);
  if (cJSON_IsString(member)) cJSON_AddStringToObject(answer, key, member->valuestring);
}

// {"batchID":..,"traceID":..,"paths":[..]} -> a report in the shape the plug-in's error report
// copies; a path that names "eicar" counts as infected. A request that is no JSON object gets
// status 22.
sim::Reply sync_manual(const sim::Request& request) {
  Json parsed(cJSON_ParseWithLength(request.body.data(), request.body.size()), &cJSON_Delete);
  if (!cJSON_IsObject(parsed.get())) return {22, ""};
  Json answer(cJSON_CreateObject(), &cJSON_Delete);
  const cJSON* paths = cJSON_GetObjectItemCaseSensitive(parsed.get(), "paths");
  cJSON* infected = cJSON_CreateArray();
  int scanned = 0;
  const cJSON* path = nullptr;
  cJSON_ArrayForEach(path, paths) {
    if (!cJSON_IsString(path)) continue;
    ++scanned;
    if (std::string(path->valuestring).find("eicar") != std::string::npos) {
      cJSON_AddItemToArray(infected, cJSON_CreateString(path->valuestring));
    }
  }
  cJSON_AddNumberToObject(answer.get(), "errorCode", 0);
  cJSON_AddNumberToObject(answer.get(), "numOfFileScanned", scanned);
  cJSON_AddNumberToObject(answer.get(), "numOfFileInfected", cJSON_GetArraySize(infected));
  copy_member(parsed.get(), answer.get(), "batchID");
  copy_member(parsed.get(), answer.get(), "traceID");
  cJSON_AddItemToObject(answer.get(), "infectedFiles", infected);
  return {0, print(answer)};
}

// Any request text: a recommendation of a scan type; status 22 for an empty request.
sim::Reply recommendation_scan(const sim::Request& request) {
  if (request.body.empty()) return {22, ""};
  const bool full = request.body.find("full") != std::string::npos;
  return {0, std::string("{\"recommendation\":\"") + (full ? "full" : "quick") + "\",\"uuid\":\"" +
                 request.uuid + "\"}"};
}

// The daemon's quarantine: each file can be restored or deleted once; after that, or for a name
// with "missing" in it, the file is not found (404). A name with "locked" in it fails with
// status 13.
std::mutex quarantine_mutex;
std::set<std::string> quarantine_done;

sim::Reply quarantine(const sim::Request& request) {
  const std::string& file = request.body;
  if (file.find("locked") != std::string::npos) return {13, ""};
  std::lock_guard<std::mutex> lock(quarantine_mutex);
  if (file.find("missing") != std::string::npos ||
      !quarantine_done.insert(request.uuid + "\n" + file).second) {
    return {404, ""};
  }
  return {0, ""};
}

}  // namespace

SIM_COMMAND(QvAmRqHdr::sync_manual,
            "status 0 and a JSON scan report of the request's \"paths\" (22: no JSON object)",
            sync_manual);
SIM_COMMAND(QvAmRqHdr::reco_scan, "status 0 and a JSON scan recommendation (22: empty request)",
            recommendation_scan);
SIM_COMMAND(QvAmRqHdr::quarantine_restore,
            "0 once per file, then 404; 404 for \"missing\", 13 for \"locked\"", quarantine);
SIM_COMMAND(QvAmRqHdr::quarantine_delete,
            "0 once per file, then 404; 404 for \"missing\", 13 for \"locked\"", quarantine);
