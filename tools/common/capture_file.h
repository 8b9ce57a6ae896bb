#pragma once

// The capture file of qvam-tap --pcap: pcapng, little-endian. One Section Header Block
// (byte-order magic 0x1A2B3C4D, version 1.0, section length -1), one Interface Description
// Block (link type 147, LINKTYPE_USER0; snaplen 0; if_name "qvam", if_tsresol 6, microseconds)
// and one Enhanced Packet Block per record (interface 0, wall-clock microseconds since the epoch,
// captured length = original length).
//
// Every packet's data starts with a 24-byte pseudo-header, all integers little-endian:
//   0  4  magic "QVAM"
//   4  1  version, 1
//   5  1  socket (Socket)
//   6  1  direction (Direction)
//   7  1  kind (Kind)
//   8  4  connection number, from 1 in the order the tap accepted them, across both sockets
//   12 4  mask offset: where in the payload bytes were replaced by '*' (0 when none)
//   16 4  mask length: how many (0 when none)
//   20 4  reserved, 0
// then the payload: the bytes exactly as they passed (request: 68-byte header + data_len bytes;
// reply: 12-byte header + body; event: 68-byte header + body), masked bytes excepted.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace capture {

enum class Socket : uint8_t { command = 1, event = 2 };
// from_connector: requests on the command socket, events on the event socket; from_acceptor:
// replies.
enum class Direction : uint8_t { from_connector = 1, from_acceptor = 2 };
// fragment: the bytes of one read that belong to a frame that arrived in pieces (the whole frame
// follows as a frame record when complete); opened and closed have no payload; incomplete: the
// bytes left over when the connection closed.
enum class Kind : uint8_t { frame = 1, fragment = 2, opened = 3, closed = 4, incomplete = 5 };

constexpr uint16_t kLinkType = 147;
constexpr size_t kPseudoHeaderSize = 24;

struct Record {
  uint64_t time_us = 0;
  Socket socket = Socket::command;
  Direction direction = Direction::from_connector;
  Kind kind = Kind::frame;
  uint32_t connection = 0;
  uint32_t mask_offset = 0;
  uint32_t mask_length = 0;
  std::string bytes;  // the payload, after the pseudo-header
};

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { close(); }
  // Creates (truncates) `path` and writes the section header and the interface description.
  bool open(const std::string& path, std::string* error);
  // Appends one Enhanced Packet Block and flushes it to the file.
  bool write(const Record& r, std::string* error);
  void close();

 private:
  FILE* file_ = nullptr;
  std::string path_;
};

// The bytes of a whole capture file holding `records` (what Writer writes).
std::string encode(const std::vector<Record>& records);

// Reads a capture file: skips blocks of other types; refuses a file that is not pcapng (or is
// big-endian), an interface whose link type is not 147, a packet on an interface not described,
// a packet without the pseudo-header or with a wrong magic or version, unknown socket, direction
// or kind values, and a mask outside the payload. Every block length is checked against the
// bytes that are left before anything is allocated for it. `error` is one line naming the path.
bool read_file(const std::string& path, std::vector<Record>* records, std::string* error);
// The same for the bytes of a file in memory; `error` has no path in front.
bool decode(const std::string& data, std::vector<Record>* records, std::string* error);

}  // namespace capture
