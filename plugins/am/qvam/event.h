#pragma once

// Internal interface of the event channel: the listening event socket, the event-name table, the
// reader's bounds and state, and (event_render.h) the rendering of one event. Not exported; the
// exported entry points are in amInterface.h.

#include <cstdint>
#include <string>
#include <vector>

#include "amInterface.h"
#include "qvam/event_render.h"
#include "qvam/limits.h"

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

// Event-name table, made of the table of kinds (event_render.h): filled by fill_event_names()
// (idempotent, safe while others read); evt_name gives "Invalid" for an empty slot or a type
// outside 0..23.
constexpr int kEvtNameCount = kEvtKindCount;
void fill_event_names();
const char* evt_name(int type);

// Reads exactly `len` bytes: > 0 when all arrived, 0 when len <= 0 or the stream ended first,
// < 0 when a read failed (errno set). Retries reads interrupted by a signal.
int do_read(int fd, void* buf, int len);

// The event channel's bounds (kEvtBodyMax, kEvtConnectionsMax, ...) are in limits.h.

// The oldest connection served on the listening socket `listen_fd`, or -1 when there is none.
int event_connection(int listen_fd);
// Every connection served on `listen_fd`, oldest first.
std::vector<int> event_connections(int listen_fd);
// Whether a reader is inside qvam_get_event for `listen_fd` at this moment.
bool event_reader_busy(int listen_fd);
// Closes the connections of a listening descriptor number that is being handed out again
// (create_event_socket calls it) and forgets their state; skipped while a reader is inside.
void forget_event_channel(int listen_fd);

}  // namespace qvam
