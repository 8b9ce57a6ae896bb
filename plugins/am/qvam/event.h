#pragma once

// Internal interface of the event channel: the listening event socket, the event-name table and
// the rendering of one event. Not exported; the exported entry points are in amInterface.h.

#include <cstdint>
#include <string>
#include <vector>

#include "qvam/amInterface.h"

namespace qvam {

// Creates the listening event socket of `name` ("am" when null) at the plug-in work directory
// followed by "event_socket_" and the name. The socket is bound in a private directory made
// beside the path, given mode 0775 there and renamed into place, replacing a file already at the
// path (but not a directory); the process's file-creation mask is not touched; backlog 5.
// The socket's own address (getsockname) therefore names the private directory, which is gone
// afterwards: the path is event_socket_path(name).
// Returns the listening descriptor, or -1 (with the documented trace and log lines).
int create_event_socket(const char* name);

// The path create_event_socket(name) binds: work directory + "event_socket_" + name.
std::string event_socket_path(const char* name);

// Event-name table: filled by fill_event_names() (idempotent, safe while others read);
// evt_name gives "Invalid" for an empty slot or a type outside 0..23.
constexpr int kEvtNameCount = 24;
void fill_event_names();
const char* evt_name(int type);

// Reads exactly `len` bytes: > 0 when all arrived, 0 when len <= 0 or the stream ended first,
// < 0 when a read failed (errno set). Retries reads interrupted by a signal.
int do_read(int fd, void* buf, int len);

// The event channel's bounds (event_reader.cpp tells why these values).
// Longest event body; a header announcing more drops its connection before any allocation.
constexpr uint32_t kEvtBodyMax = 4u << 20;
// Connections served at once per listening socket; a new one beyond replaces an idle one.
constexpr int kEvtConnectionsMax = 8;
// Silence in the middle of a frame after which its connection is dropped.
constexpr int kEvtFrameSilenceMillis = 3000;
// After a failed accept the listening socket rests this long; the log names a failure at most
// once in this interval.
constexpr int kEvtAcceptBackoffMillis = 200;
constexpr int kEvtAcceptLogMillis = 5000;

// The oldest connection served on the listening socket `listen_fd`, or -1 when there is none.
int event_connection(int listen_fd);
// Every connection served on `listen_fd`, oldest first.
std::vector<int> event_connections(int listen_fd);
// Whether a reader is inside qvam_get_event for `listen_fd` at this moment.
bool event_reader_busy(int listen_fd);
// Closes the connections of a listening descriptor number that is being handed out again
// (create_event_socket calls it) and forgets their state; skipped while a reader is inside.
void forget_event_channel(int listen_fd);

// Renders one event as its line: uuid text, a blank, the type's prefix and the body (or "na").
// `body` may be null when `body_len` is 0. Uses no shared state; never fails.
std::string do_evt(const QvAmEvtHdr& hdr, const char* body, int body_len);

// The same line made the general way, every piece converted through the locale. do_evt takes a
// byte-copying shortcut in a UTF-8 locale when that gives the same bytes; tests compare the two.
std::string render_via_locale_conversion(const QvAmEvtHdr& hdr, const char* body, int body_len);

}  // namespace qvam
