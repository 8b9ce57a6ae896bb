#pragma once

// Internal interface of the daemon link: the command sender, connections, readiness and the
// name tables. Not exported.

#include <wx/string.h>

#include <cstdint>

namespace qvam {

// Sends one request on a fresh connection and returns the reply's status, or -1 when the exchange
// failed. With both out-parameters given, a reply body is handed out as a malloc'd buffer of
// exactly *out_len bytes (not NUL-terminated) that the caller frees; without a body, or on failure,
// they are left untouched. Takes cmdMutex except for codes 5, 18 and 30. Besides the time-out of
// each send and read, the whole exchange after connecting has a deadline of twice the time-out
// (kExchangeDeadlineFactor, limits.h), so no exchange holds cmdMutex for longer than that and the
// connect budget.
int qvamipc_dorq_vm(int code, const void* body, int body_len, const char* uuid,
                    uint32_t* out_len = nullptr, char** out_buf = nullptr);
// The exchange itself, without the lock.
int qvamipc_dorq_vm_internal(int code, const void* body, int body_len, const char* uuid,
                             uint32_t* out_len, char** out_buf);

// A connected, blocking descriptor with the receive and send time-outs set to
// timeoutQvamCommandChannel, or -1 after a budget of two to three seconds of attempts.
int qvam_connect();
// The same, also giving the time-out in seconds that it set (the exchange's deadline is made of
// it). *timeout_seconds is untouched on failure.
int qvam_connect(int* timeout_seconds);
// "app.name.effective.short" of the agent object, else KELTPredefinedProductType, else "qva".
wxString get_app_short_name();
// The daemon's command socket path for the current application name.
wxString command_socket_path();

// The readiness guard: false (and a trace on behalf of `command`) while the scan mode is 0.
bool ready(const char* command);

// Request-name table: filled by fill_request_names(); rq_name gives "Invalid" for an empty slot
// or a code outside 0..51.
constexpr int kRqNameCount = 52;
void fill_request_names();
const char* rq_name(int code);

// Sleep between the start-up probes of qvam_setup; tests replace it.
extern void (*setup_sleep)(unsigned seconds);

}  // namespace qvam
