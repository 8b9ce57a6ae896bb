#pragma once

// Byte loops over a descriptor, shared by the command sender and the event reader: one call
// repeated while a signal interrupts it, and whole transfers bounded by an optional deadline.
// They know nothing of the records they move.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qvam {

// One read(2), repeated while a signal interrupts it.
ssize_t read_once(int fd, void* buf, size_t len);
// One send(2) with MSG_NOSIGNAL (a peer that went away must not raise SIGPIPE in the host),
// repeated while a signal interrupts it.
ssize_t send_once(int fd, const void* buf, size_t len);

// The deadline of a sequence of blocking calls on a connection whose receive and send time-outs
// are `timeout_seconds`: it ends `factor` times that time-out after it starts. Before each call
// the socket's time-out for that direction is cut to what is left of the deadline when that is
// less than the connection's time-out, so the kernel ends the call in time and no call is made
// once it has passed.
class Deadline {
 public:
  // A time-out of 0 or less is a connection without time-outs: no deadline either.
  Deadline(int timeout_seconds, int64_t factor);
  // Starts the deadline again from now.
  void restart();
  // The whole deadline in seconds.
  long seconds() const;

  // Before a blocking call on `fd`, `option` being SO_SNDTIMEO or SO_RCVTIMEO: false when the
  // deadline has passed.
  bool arm(int fd, int option);
  // After a call armed by arm() ended with EAGAIN: whether it was the deadline that ended it
  // rather than the connection's own time-out.
  bool ended_call() const;

 private:
  int64_t timeout_us_;
  int64_t factor_;
  int64_t end_us_ = 0;
  bool cut_ = false;
};

// How a transfer ended: every byte moved, the stream ended (a call moved 0 bytes), a call failed
// (errno set by it), or the deadline passed.
enum class Io { done, ended, failed, deadline };

struct Transfer {
  Deadline* deadline = nullptr;  // bounds every call; null: the socket's own time-outs only
  size_t chunk = SIZE_MAX;       // at most this many bytes a call
  // Called after a call that moved fewer bytes than were still missing (but more than none).
  void (*on_short)(int fd, size_t got, size_t missing) = nullptr;
};

// Read or send `len` bytes of `buf`, continuing from `*done` (the bytes already moved, updated as
// they move). Calls interrupted by a signal are repeated.
Io read_all(int fd, void* buf, size_t len, size_t* done, const Transfer& how = Transfer());
Io send_all(int fd, const void* buf, size_t len, size_t* done, const Transfer& how = Transfer());

}  // namespace qvam
