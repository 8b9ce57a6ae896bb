// Scan, update and maintenance commands.

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/trace.h"
#include "qvam/wire.h"

using namespace qvam;
using Rq = QvAmRqHdr;

// Forwards scan, update, machine and maintenance calls to the daemon, as one request apiece, with
// a uuid or a short body where the command carries one. Some entry points ask ready() first and
// give 0, or an empty text, while the scan mode is disabled; others go straight to send() or
// query_text() whatever the mode. A few only return 0 without contacting the daemon. The functions
// share no state here.
int qvam_scan_enqueue_scheduled(const char* uuid) { return send(Rq::enqueue_scheduled, uuid); }

// The second argument is not used; only the uuid goes out with the request.
int qvam_scan_enqueue_manual(const char* uuid, const char*) {
  return send(Rq::enqueue_manual, uuid);
}

int qvam_scan_enqueue_quick(const char*) { return 0; }

int qvam_scan_cancel(const char* uuid) {
  // The 0 given here means that nothing was sent; a send that succeeds gives 0 as well.
  if (!ready(__func__)) return 0;
  return send(Rq::scan_cancel, uuid);
}

std::string qvam_scan_get_status(const char* uuid) {
  if (!ready(__func__)) return std::string();
  return query_text(Rq::scan_status, uuid);
}

int qvam_update_engine() {
  if (!ready(__func__)) return 0;
  return send(Rq::update_engine);
}

int qvam_update_pattern() {
  if (!ready(__func__)) return 0;
  return send(Rq::update_pattern_);
}

std::string qvam_get_qvva_status() { return query_text(Rq::get_qvva_status, nullptr); }

int qvam_delete_vm(const char* uuid) { return send(Rq::delete_vm, uuid); }
int qvam_stop_vm(const char* uuid) { return send(Rq::stop_vm, uuid); }
int qvam_vmotion_save(const char* uuid) { return send(Rq::vmotion_save, uuid); }
int qvam_vmotion_restore(const char* uuid) { return send(Rq::vmotion_restore, uuid); }
int qvam_imscan_enqueue_baseline(const char* uuid) { return send(Rq::imscan_baseline, uuid); }
int qvam_imscan_enqueue_incremental(const char* uuid) {
  return send(Rq::imscan_incremental, uuid);
}

// The length is passed explicitly, so a zero byte inside the text does not cut it, and no
// terminator is counted.
int qvam_notify(const char* uuid, const std::string& text) {
  return send(Rq::notify, uuid, text.data(), text.size());
}

int qvam_rts_schedule_check() {
  AM_TRACE("qvam_rts_schedule_check");
  return send(Rq::rts_schedule_check);
}

int qvam_stop_process() { return send(Rq::stop_process); }

static bool send_utf8(int code, const wxString& text) {
  // Held in a local so that the bytes outlive the send() call that reads them.
  const wxScopedCharBuffer utf8 = text.utf8_str();
  // Turns the status into a bool: 0 becomes true, any other value false.
  return send(code, nullptr, utf8.data(), utf8.length()) == 0;
}

bool qvam_get_rts_topn_scanned_files(wxString text) {
  return send_utf8(Rq::get_rts_topn_scanned_files, text);
}
bool qvam_get_rts_topn_busy_process(wxString text) {
  return send_utf8(Rq::get_rts_topn_busy_process, text);
}
bool qvam_get_rts_topn_dir_path(wxString text) {
  return send_utf8(Rq::get_rts_topn_dir_path, text);
}

int qvam_ipc_hang_test() {
  if (!ready(__func__)) return 0;
  return send(Rq::ipc_hang_test);
}

int qvam_enable_self_protection(bool enable) {
  AM_TRACE("qvam_enable_self_protection Enable = %d", enable ? 1 : 0);
  unsigned char flag[4];
  // The switch travels as a four-byte number, 1 for on and 0 for off.
  put_u32(flag, enable ? 1 : 0);
  return send(Rq::enable_self_protection, nullptr, flag, sizeof flag);
}

int qvam_update_feature(const char*, const char*, bool&) { return 0; }
int qvam_interested_mqtt_topic(const char*) { return 0; }

int qvam_hbx_process_scan_flow(int, unsigned long, unsigned int, const char*, unsigned int,
                               const char*, unsigned int) {
  AM_TRACE("not implemented for Linux HBX suspicious trigger");
  return 0;
}

int qvam_hbx_get_process_chain(unsigned int, std::wstring&) {
  AM_TRACE("not implemented for Linux HBX get process chain");
  return 0;
}
