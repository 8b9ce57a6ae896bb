#pragma once

// The plug-in's native interface to the anti-malware daemon qv_am: the wire headers, the
// readiness state and every exported qvam_* command. All functions are safe to call from any
// thread; none throws.

#include <pthread.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "export.h"

// Request header, written as one 68-byte block in host byte order.
struct QvAmRqHdr {
  enum RqType : int32_t {
    set_global_config = 1,
    set_config = 2,
    enqueue_scheduled = 3,
    enqueue_manual = 4,
    sync_manual = 5,
    scan_cancel = 6,
    scan_status = 7,
    update_engine = 8,
    update_pattern_ = 9,
    get_qvva_status = 10,
    delete_vm = 11,
    stop_vm = 12,
    vmotion_save = 13,
    vmotion_restore = 14,
    imscan_baseline = 15,
    imscan_incremental = 16,
    quarantine_restore = 17,
    reco_scan = 18,
    notify = 19,
    set_sapscan_ability = 20,
    get_metrics = 22,
    rts_schedule_check = 23,
    ac_build_inventory = 24,
    ac_get_inventory = 25,
    ac_set_rulesets = 26,
    ac_set_config = 27,
    ac_get_status = 28,
    ac_get_metrics = 29,
    ac_check_running_process = 30,
    get_sensor_indicator = 31,
    get_sensor_activity = 32,
    stop_process = 33,
    rtim_set_config = 34,
    set_sensor_xdr_config = 35,
    get_rts_topn_scanned_files = 36,
    get_rts_topn_busy_process = 37,
    get_rts_topn_dir_path = 38,
    ipc_hang_test = 39,
    sensor_handle_command = 40,
    enable_self_protection = 41,
    im_build_baseline = 42,
    im_scan_for_changes = 43,
    im_set_ruleset = 44,
    im_get_status = 45,
    im_migrate_baseline = 46,
    im_get_baseline = 47,
    sap_get_status = 48,
    quarantine_delete = 49,
    get_blp_drivers_status = 50,
    reset_blp_failure_count = 51,
  };
  static constexpr uint32_t kGlobal = 1;  // flags bit 0: the request names no uuid

  uint32_t version;
  uint32_t seq;
  int32_t code;
  char uuid[48];
  uint32_t data_len;
  uint32_t flags;
};
static_assert(sizeof(QvAmRqHdr) == 68, "request header is 68 bytes on the wire");

// Reply header, 12 bytes in host byte order.
struct QvAmRspHdr {
  uint32_t seq;
  int32_t status;
  int32_t data_len;  // 0 or less: no body
};
static_assert(sizeof(QvAmRspHdr) == 12, "reply header is 12 bytes on the wire");

#define QVAM_SCANMODE_DISABLE 0
#define QVAM_SCANMODE_KITE 1
#define QVAM_SCANMODE_NOKITE 2

// Held around every command exchange except codes 5, 18 and 30.
QVSP_EXPORT extern pthread_mutex_t cmdMutex;
// Receive time-out of command connections in seconds (from amgblcfg.xml, default 600).
QVSP_EXPORT extern int timeoutQvamCommandChannel;
// Product name a host may set; used as the application name when there is no agent object.
QVSP_EXPORT extern wxString KELTPredefinedProductType;

// The plug-in's version, "major.minor.patch" (the project's version in its build). A Lua script
// has no name for it: a host that wants it calls this.
QVSP_EXPORT const char* qvam_version();

// ---- Readiness ----
QVSP_EXPORT int qvam_get_scanmode();
QVSP_EXPORT int qvam_set_scanmode(int mode);
QVSP_EXPORT bool qvam_get_qvam_running();
QVSP_EXPORT bool qvam_set_qvam_running(bool ignored);
QVSP_EXPORT int qvam_setup(bool am, bool smartScan, bool ac, bool im, bool sensor,
                           bool deviceControl);
QVSP_EXPORT int qvam_setup(const char* config, bool am, bool smartScan, bool ac, bool im,
                           bool sensor, bool deviceControl);

// ---- Scan, update and maintenance ----
QVSP_EXPORT int qvam_scan_enqueue_scheduled(const char* uuid);
QVSP_EXPORT int qvam_scan_enqueue_manual(const char* uuid, const char* unused);
QVSP_EXPORT int qvam_scan_enqueue_quick(const char* unused);
QVSP_EXPORT int qvam_scan_cancel(const char* uuid);
QVSP_EXPORT std::string qvam_scan_get_status(const char* uuid);
QVSP_EXPORT int qvam_update_engine();
QVSP_EXPORT int qvam_update_pattern();
QVSP_EXPORT std::string qvam_get_qvva_status();
QVSP_EXPORT int qvam_delete_vm(const char* uuid);
QVSP_EXPORT int qvam_stop_vm(const char* uuid);
QVSP_EXPORT int qvam_vmotion_save(const char* uuid);
QVSP_EXPORT int qvam_vmotion_restore(const char* uuid);
QVSP_EXPORT int qvam_imscan_enqueue_baseline(const char* uuid);
QVSP_EXPORT int qvam_imscan_enqueue_incremental(const char* uuid);
QVSP_EXPORT int qvam_notify(const char* uuid, const std::string& text);
QVSP_EXPORT int qvam_rts_schedule_check();
QVSP_EXPORT int qvam_stop_process();
QVSP_EXPORT bool qvam_get_rts_topn_scanned_files(wxString text);
QVSP_EXPORT bool qvam_get_rts_topn_busy_process(wxString text);
QVSP_EXPORT bool qvam_get_rts_topn_dir_path(wxString text);
QVSP_EXPORT int qvam_ipc_hang_test();
QVSP_EXPORT int qvam_enable_self_protection(bool enable);
QVSP_EXPORT int qvam_update_feature(const char*, const char*, bool& flag);
QVSP_EXPORT int qvam_interested_mqtt_topic(const char* topic);
QVSP_EXPORT int qvam_hbx_process_scan_flow(int, unsigned long, unsigned int, const char*,
                                           unsigned int, const char*, unsigned int);
QVSP_EXPORT int qvam_hbx_get_process_chain(unsigned int, std::wstring& chain);

// ---- Start-up and shutdown ----
struct QvDc_Status;

// Fills the request-name and event-name tables, reads the command time-out from amgblcfg.xml and
// creates the listening event socket at the plug-in work directory + "event_socket_" + `name`
// ("am" when null). Returns its descriptor, which the event functions take, or -1.
QVSP_EXPORT int qvam_init(const char* name);
// The agent's life-cycle calls. They change nothing: the sockets stay until the process ends.
QVSP_EXPORT int qvam_exit();  // 0
QVSP_EXPORT void qvam_shutdown();
QVSP_EXPORT void qvam_restart();
QVSP_EXPORT void qvam_routine_tasks();
QVSP_EXPORT void qvam_on_trace_changed();
QVSP_EXPORT void qvam_queue_sensor_event(const std::string& event);
// Returns 0 and leaves the record as the caller passed it.
QVSP_EXPORT int qvam_get_dc_status(QvDc_Status& status);

// ---- Event channel ----

// Event header, read as one 68-byte block in host byte order; the daemon writes `data_len` body
// bytes (text in the locale's multibyte encoding, not NUL-terminated) right after it.
struct QvAmEvtHdr {
  enum EvtType : int32_t {
    agent_event = 1,
    am_event = 2,
    im_events = 3,
    im_scan_complete = 4,
    hbx_event = 5,
    ac_event = 7,
    ac_scan_complete = 8,
    ac_inventory_started = 9,
    ac_inventory_failed = 10,
    ac_inventory_cancelled = 11,
    ac_inventory_completed = 12,
    ac_inventory_purged = 13,
    ac_inventory_already_exists = 14,
    im_realtime_event = 15,
    sensor_set_xdr_config = 16,
    bm_event = 17,
    im_baseline_scan_completed = 18,
    im_scan_for_changes_complete = 19,
    im_event_fq = 20,
    im_partial_baseline_scan_completed = 21,
    am_suspicious_triggered = 22,
    adc_event = 23,
  };
  static constexpr uint32_t kGlobal = 1;  // flags bit 0: the event concerns no particular uuid

  uint32_t version;  // not examined
  uint32_t seq;      // not examined
  int32_t type;
  char uuid[48];  // NUL-terminated when shorter than 48 bytes
  uint32_t data_len;
  uint32_t flags;
};
static_assert(sizeof(QvAmEvtHdr) == 68, "event header is 68 bytes on the wire");

// Waits at most `timeout` ms (negative: no limit) on the listening socket `fd` from qvam_init,
// or on the connection accepted on it, and does one thing: accepts the daemon's connection, reads
// one event, or notices an error, the time-out or a stop request. `shouldExitChannel` is null or
// points to an int descriptor; once that is readable the call returns at once. Returns the event
// line when an event was read, otherwise an empty text. Readers of one socket take turns.
QVSP_EXPORT std::string qvam_get_event(int fd, void* shouldExitChannel, int timeout);
// qvam_get_event with a time-out of 5000 ms.
QVSP_EXPORT std::string qvam_get_ac_event(int fd, void* shouldExitChannel);
// Empty at once; the arguments are not looked at.
QVSP_EXPORT std::string qvam_get_dc_event(int fd, void* shouldExitChannel);
QVSP_EXPORT std::string qvam_get_sensor_event(int fd, void* shouldExitChannel);

// ---- Interactive scans and quarantine ----

// Synchronous scans (unguarded, exchanged without cmdMutex; a null uuid sends a global request).
// The request goes out as its UTF-8 bytes; the daemon's answer text is decoded into `response`
// (empty when it is not valid UTF-8).

// The daemon's status, or -1 when the exchange failed. `response` is set from any reply body,
// whatever the status, and kept when none came.
QVSP_EXPORT int qvam_recommendation_scan(const char* uuid, wxString& request, wxString& response);
// Always 0. `response` holds the daemon's answer, or the error report of
// scan_sync_error_report: 247 when the daemon is not running or answered a non-zero status,
// 255 when it answered status 0 without a text.
QVSP_EXPORT int qvam_scan_sync_manual(const char* uuid, wxString& request, wxString& response);
// Writes into `response` the JSON object {errorCode, numOfFileScanned 0, numOfFileInfected 0,
// batchID and traceID when the request is a JSON object with such string members,
// infectedFiles []}, printed without whitespace. -1 (response untouched) for an empty request.
QVSP_EXPORT int scan_sync_error_report(int errorCode, wxString request, wxString& response);
// Quarantine commands (unguarded). A null uuid stands for "0000-0000-0000". Result 0 or 404 as
// the daemon answered, 500 for any other status and for a failed exchange.
QVSP_EXPORT int qvam_delete_quarantinedFile(const char* uuid, const wxString& file);
QVSP_EXPORT int qvam_restore_quarantinedFile(const char* uuid, const wxString& file,
                                             const wxString& unused);

// ---- Application control ----

// Application-control status as qvam_get_ac_status hands it out.
struct QvAc_Status {
  bool lockdown = false;
  bool creatingInventory = false;
  bool inventoryExists = false;
  bool autoAuthorize = false;
  bool importingRuleset = false;
  bool sixthFlag = false;  // copied from the daemon, not interpreted
  uint64_t autoAuthorizeStartTime = 0;
  uint64_t autoAuthorizeEndTime = 0;
  uint64_t inventoryItemsAdded = 0;
  uint64_t inventoryBytesAdded = 0;
  uint64_t inventoryItemsVisited = 0;
  uint64_t rulesetError = 0;
  std::wstring rulesetList;
};

// All guarded (skip value -1) and global. Integer results are the daemon's status, or -1 when the
// exchange failed; the queries return 0 and fill their outputs only when a valid reply came.
// Wide texts travel as UTF-8; a text without a UTF-8 form goes out empty.
QVSP_EXPORT int qvam_set_ac_config(bool enabled, bool lockdown, bool autoAuthorize,
                                   unsigned long autoAuthorizeStartTime,
                                   unsigned long autoAuthorizeEndTime);
// -1 without sending when the UTF-8 scanId has 512 bytes or more, or `extra` (null: none) 1024
// bytes or more.
QVSP_EXPORT int qvam_build_inventory_(const std::wstring& scanId, int cmd, char* extra);
QVSP_EXPORT int qvam_build_inventory(const std::wstring& scanId, int cmd);
// -1 when the body cannot be allocated.
QVSP_EXPORT int qvam_set_ruleset(bool append, const std::wstring& rulesetId,
                                 const std::wstring& rulesetFile);
// Exchanged without cmdMutex. failList is replaced only when the reply carries one.
QVSP_EXPORT int qvam_ac_check_running_processes(unsigned int& numProcesses, unsigned int& numFails,
                                                std::wstring& failList);
QVSP_EXPORT int qvam_get_ac_metrics(std::wstring& first, std::string& second);
QVSP_EXPORT int qvam_get_inventory(unsigned long lastItemId, unsigned long limit,
                                   unsigned int source, std::wstring& inventoryFile);
// rulesetList is replaced only when the reply carries one.
QVSP_EXPORT int qvam_get_ac_status(QvAc_Status& status);

// ---- Integrity monitoring ----

// Integrity-monitoring status as qvam_im_get_status hands it out. The daemon's reply carries
// rulesetError before baselineScanTime; the record keeps this order.
struct QvIm_Status {
  bool buildingBaseline = false;
  bool scanningForChanges = false;
  bool baselineExists = false;
  bool importingRuleset = false;
  uint64_t baselineItemsAdded = 0;
  uint64_t baselineBytesAdded = 0;
  uint64_t baselineItemsVisited = 0;
  uint64_t baselineScanTime = 0;
  uint64_t rulesetError = 0;
  bool migrationComplete = false;
  std::string rulesetList;  // the daemon's bytes, unconverted
};

// All guarded (skip value -1) and global. Integer results are the daemon's status, or -1 when the
// exchange failed; the queries return 0 and fill their output only when a valid reply came.
QVSP_EXPORT int qvam_im_build_baseline();
QVSP_EXPORT int qvam_im_scan_for_changes();
QVSP_EXPORT int qvam_im_get_status(QvIm_Status& status);
// The key is sent but never traced. -1 when the body cannot be allocated.
QVSP_EXPORT int qvam_im_migrate_baseline(const std::string& dbPath, const std::string& dbKey);
QVSP_EXPORT int qvam_im_set_ruleset(bool update, const std::string& rulesetId,
                                    const std::string& rulesetFile);
QVSP_EXPORT int qvam_im_get_baseline(unsigned long lastItemId, unsigned long lastTime,
                                     unsigned long limit, unsigned int entityType,
                                     std::wstring& baselineFile);
// Elements are texts in the locale's multibyte encoding; -12 when the body cannot be allocated.
QVSP_EXPORT int qvam_set_rtim_config(bool enable, std::vector<std::string>& first,
                                     std::vector<std::string>& second,
                                     std::vector<std::string>& third);
// Three ';'-separated UTF-8 texts (pointer and byte length; null counts as empty) turned into
// the three lists of qvam_set_rtim_config, empty pieces dropped.
QVSP_EXPORT int qvam_im_realtime_status(bool enable, const char* first, int firstLen,
                                        const char* second, int secondLen, const char* third,
                                        int thirdLen);

// ---- Sensor, SAP and drivers ----

// SAP scan service counters, from the daemon's JSON status; 0 where a key is missing or not a
// number.
struct QvSap_Status {
  uint64_t session = 0;
  uint64_t sessionRejected = 0;
  uint64_t sessionTotal = 0;
  uint64_t sessionLastTime = 0;
  uint64_t scanTotal = 0;
  uint64_t scanLastTime = 0;
};

// Device-control status. Nothing on this platform fills it: callers start it at false.
struct QvDc_Status {
  bool adapterRunning = false;
};

// All global. Skip values while the scan mode is 0 are given with each.
QVSP_EXPORT int qvam_set_sapscan_ability(bool enable);   // skip 0; status
QVSP_EXPORT int qvam_get_metrics(std::string& metrics);  // skip 0; always 0
QVSP_EXPORT void qvam_get_sensor_indicator(std::string& result, unsigned int limit,
                                           unsigned long lastId, unsigned long timeNow);
QVSP_EXPORT void qvam_get_sensor_activity(std::string& result, unsigned int limit,
                                          unsigned long lastId, unsigned long timeNow);
// Sends "cmdId;request" (skip -1); the reply lands in `response` when the status is 0.
QVSP_EXPORT int qvam_handle_sensor_command(std::string& response, const unsigned int& cmdId,
                                           const char* request, unsigned long requestLen);
QVSP_EXPORT int qvam_set_sensor_xdr_config(const std::wstring& config);  // skip -1; status
// True when the record was filled; otherwise `error` says why.
QVSP_EXPORT bool qvam_sap_get_status(QvSap_Status& status, std::string& error);
QVSP_EXPORT bool qvam_reset_blp_failure_count();  // skip false; true when the status is 0
// The reply text whatever the status; empty when skipped or when nothing came.
QVSP_EXPORT wxString qvam_get_blp_drivers_status();

// ---- Configuration push ----
// Sends the global configuration text (code 1; guarded, skip value 0). updateComponent becomes
// true when the daemon's reply body is exactly "UpdateComponent"; `second` is never written.
// After a send the global configuration file is read again for the command time-out.
QVSP_EXPORT int qvam_set_global_config(const char* text, bool& updateComponent, bool& second);
// Sends a machine's configuration text for `uuid` (code 2; guarded, skip value 0); `flag` is
// never written.
QVSP_EXPORT int qvam_set_vm_config(const char* uuid, const char* text, bool& flag);
