#pragma once

// The daemon link's named limits: what a body may hold, how long an exchange may take and what the
// event channel bounds. Each is written here once; the files named beside it tell why its value.

#include <cstddef>
#include <cstdint>

namespace qvam {

// ---- The command road (sender.cpp, command.h and the commands' body sizes) ----

// The largest request body the command sender takes: its length is a signed 32-bit value. A
// command with a longer body is not sent at all rather than cut.
constexpr size_t kMaxBodySize = 0x7fffffff;
// A reply body is read in pieces of at most this many bytes.
constexpr size_t kBodyReadChunk = 4096;

// A whole exchange, from the first byte of the request header to the last byte of the reply, may
// take at most this many times the connection's time-out; connecting is not part of it. The
// socket's time-outs bound each send and read on their own, so without this a daemon that
// trickles a byte now and then could keep the exchange, and cmdMutex with it, for as long as it
// liked. Twice the time-out leaves a slow but working daemon the whole time-out for its reply
// after a body that took as long to go out.
constexpr int64_t kExchangeDeadlineFactor = 2;

// How long qvam_connect keeps trying to reach the command socket.
constexpr int kConnectBudgetSeconds = 2;
// Probes of qvam_setup while the daemon is not reachable, and the sleep between two of them.
constexpr int kSetupAttempts = 10;
constexpr unsigned kSetupSleepSeconds = 10;

// ---- The event road (event_reader.cpp tells why these values) ----

// Longest event body; a header announcing more drops its connection before any allocation.
constexpr uint32_t kEvtBodyMax = 4u << 20;
// Bodies up to this size are read straight into the line that carries them. A larger body gets a
// buffer of its own, which takes memory only as the bytes arrive.
constexpr uint32_t kEvtBodyInLineMax = 1u << 20;
// Read buffer of an event connection: whole frames waiting and the start of the next.
constexpr size_t kEvtReadBufferSize = 32u << 10;
// Connections served at once per listening socket; a new one beyond replaces an idle one.
constexpr int kEvtConnectionsMax = 8;
// Silence in the middle of a frame after which its connection is dropped.
constexpr int kEvtFrameSilenceMillis = 3000;
// After a failed accept the listening socket rests this long; the log names a failure at most
// once in this interval.
constexpr int kEvtAcceptBackoffMillis = 200;
constexpr int kEvtAcceptLogMillis = 5000;
// While another thread holds an event socket's turn, a waiter still watches its exit channel, at
// this interval.
constexpr int kEvtExitCheckMillis = 5;

}  // namespace qvam
