// The capture file of qvam-tap --pcap (tools/common/capture_file.h): its bytes at their offsets,
// records written and read back, and files a reader must refuse without crashing. And the tap's
// own pieces (tools/qvam-tap/tap.h): the IM migration key found in any first bytes of a request,
// and its text dump read back.

#include "capture_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tap.h"

namespace {

using capture::Direction;
using capture::Kind;
using capture::Record;
using capture::Socket;

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

Record record(Socket s, Direction d, Kind k, uint32_t connection, std::string bytes,
              uint32_t mask_offset = 0, uint32_t mask_length = 0) {
  Record r;
  r.time_us = 1767225600123456ull + connection;
  r.socket = s;
  r.direction = d;
  r.kind = k;
  r.connection = connection;
  r.mask_offset = mask_offset;
  r.mask_length = mask_length;
  r.bytes = std::move(bytes);
  return r;
}

std::string temp_path() {
  char name[] = "/tmp/capture_file_test.XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  return name;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The head of every capture and one packet, byte for byte: what the dissector and the replay read.
TEST(CaptureFile, Layout) {
  const Record r =
      record(Socket::event, Direction::from_acceptor, Kind::incomplete, 0x01020304, "abcde", 1, 3);
  const std::string got = capture::encode({r});
  const std::string shb = le32(0x0A0D0D0A) + le32(28) + le32(0x1A2B3C4D) + le16(1) + le16(0) +
                          std::string(8, '\xff') + le32(28);
  const std::string idb = le32(1) + le32(40) + le16(147) + le16(0) + le32(0) + le16(2) + le16(4) +
                          "qvam" + le16(9) + le16(1) + std::string("\x06\0\0\0", 4) + le32(0) +
                          le32(40);
  const std::string data = std::string("QVAM\x01\x02\x02\x05", 8) + le32(0x01020304) + le32(1) +
                           le32(3) + le32(0) + "abcde";
  const std::string epb = le32(6) + le32(32 + 32) + le32(0) + le32(r.time_us >> 32) +
                          le32(r.time_us & 0xffffffff) + le32(29) + le32(29) + data +
                          std::string(3, '\0') + le32(64);
  EXPECT_EQ(got, shb + idb + epb);
}

// Every socket, direction and kind, empty payloads and masks, through a file and back.
TEST(CaptureFile, RoundTrip) {
  std::vector<Record> written;
  uint32_t n = 1;
  for (Socket s : {Socket::command, Socket::event}) {
    for (Direction d : {Direction::from_connector, Direction::from_acceptor}) {
      for (Kind k : {Kind::frame, Kind::fragment, Kind::opened, Kind::closed, Kind::incomplete}) {
        const bool empty = k == Kind::opened || k == Kind::closed;
        written.push_back(record(s, d, k, n, empty ? "" : std::string(n, '\0') + "x"));
        ++n;
      }
    }
  }
  written.push_back(record(Socket::command, Direction::from_connector, Kind::frame, 99,
                           std::string(68, '\1') + std::string("/p\0****\0", 8), 71, 4));
  written.push_back(
      record(Socket::command, Direction::from_connector, Kind::frame, 100, "****", 0, 4));
  const std::string path = temp_path();
  capture::Writer w;
  std::string error;
  ASSERT_TRUE(w.open(path, &error)) << error;
  for (const Record& r : written) ASSERT_TRUE(w.write(r, &error)) << error;
  w.close();

  std::vector<Record> read;
  ASSERT_TRUE(capture::read_file(path, &read, &error)) << error;
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].time_us, written[i].time_us);
    EXPECT_EQ(read[i].socket, written[i].socket);
    EXPECT_EQ(read[i].direction, written[i].direction);
    EXPECT_EQ(read[i].kind, written[i].kind);
    EXPECT_EQ(read[i].connection, written[i].connection);
    EXPECT_EQ(read[i].mask_offset, written[i].mask_offset);
    EXPECT_EQ(read[i].mask_length, written[i].mask_length);
    EXPECT_EQ(read[i].bytes, written[i].bytes);
  }
  unlink(path.c_str());
}

// Blocks of other types are passed over; a time stamp in nanoseconds is read as microseconds.
TEST(CaptureFile, SkipsOtherBlocksAndScalesTimes) {
  std::string file = capture::encode({});
  // An interface in nanoseconds (if_tsresol 9) after the one of the tap.
  const std::string idb_body =
      le16(147) + le16(0) + le32(0) + le16(9) + le16(1) + std::string("\x09\0\0\0", 4) + le32(0);
  file += le32(1) + le32(12 + idb_body.size()) + idb_body + le32(12 + idb_body.size());
  // A name resolution block (type 4) and a custom one: skipped.
  file += le32(4) + le32(16) + le32(0) + le32(16);
  file += le32(0x40000BAD) + le32(12) + le32(12);
  const std::string data =
      std::string("QVAM\x01\x01\x01\x03", 8) + le32(7) + le32(0) + le32(0) + le32(0);
  file += le32(6) + le32(32 + 24) + le32(1) + le32(0) + le32(5000) + le32(24) + le32(24) + data +
          le32(56);
  std::vector<Record> records;
  std::string error;
  ASSERT_TRUE(capture::decode(file, &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time_us, 5u);
  EXPECT_EQ(records[0].kind, Kind::opened);
  EXPECT_EQ(records[0].connection, 7u);
}

// Files that are refused, each with the words of its error; none may crash or allocate what a
// length field claims.
TEST(CaptureFile, Hostile) {
  const std::string head = capture::encode({});
  const std::string good = capture::encode(
      {record(Socket::command, Direction::from_connector, Kind::frame, 1, std::string(80, 'r'))});
  const size_t epb = head.size();  // where the packet block starts
  auto with = [](std::string s, size_t at, const std::string& bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // A packet block whose data is `data` (captured length as given).
  auto packet = [&](const std::string& data, uint32_t captured) {
    std::string body = le32(0) + le32(0) + le32(0) + le32(captured) + le32(captured) + data;
    while (body.size() % 4) body.push_back('\0');
    return head + le32(6) + le32(12 + body.size()) + body + le32(12 + body.size());
  };
  const std::string pseudo = std::string("QVAM\x01\x01\x01\x01", 8) + std::string(16, '\0');
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a pcapng file"},
      {"classic pcap", with(good, 0, le32(0xa1b2c3d4)), "not a pcapng file"},
      {"wrong byte-order magic", with(good, 8, le32(0x12345678)), "wrong byte-order magic"},
      {"big-endian", with(good, 8, le32(0x4D3C2B1A)), "big-endian"},
      {"truncated block", good.substr(0, good.size() - 5), "runs past the end of the file"},
      {"truncated block header", good + std::string(6, '\0'), "truncated block header"},
      {"block length larger than the file", with(good, epb + 4, le32(0x7ffffff0)),
       "runs past the end of the file"},
      {"block length too small", with(good, epb + 4, le32(8)), "bad block length"},
      {"lengths differ", with(good, good.size() - 4, le32(4)), "differ"},
      {"wrong link type", with(good, 28 + 8, le16(1)), "link type 1, not 147"},
      {"packet before any interface", good.substr(0, 28) + good.substr(epb), "not described"},
      {"captured length past the block", with(good, epb + 20, le32(0x7fffffff)),
       "runs past the block"},
      {"short pseudo-header", packet("QVAM\x01\x01\x01", 7), "no room for the 24-byte"},
      {"wrong magic", packet("QVAX" + pseudo.substr(4), 24), "wrong packet magic"},
      {"wrong version", packet(with(pseudo, 4, "\x02"), 24), "version 2"},
      {"unknown kind", packet(with(pseudo, 7, "\x06"), 24), "unknown socket, direction or kind"},
      {"unknown socket", packet(with(pseudo, 5, std::string(1, '\0')), 24), "unknown socket"},
      {"mask past the payload", packet(with(pseudo + "ab", 12, le32(1) + le32(2)), 26),
       "mask outside the payload"},
      {"mask length wraps", packet(with(pseudo + "ab", 12, le32(2) + le32(0xffffffff)), 26),
       "mask outside the payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    std::string error;
    EXPECT_FALSE(capture::decode(c.file, &records, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(records.empty());
  }
  std::vector<Record> records;
  std::string error;
  EXPECT_TRUE(capture::decode(good, &records, &error)) << error;
}

// read_file names the path in its errors, and a missing file is an error too.
TEST(CaptureFile, ReadFileErrors) {
  const std::string path = temp_path();
  write_bytes(path, "not a capture at all");
  std::vector<Record> records;
  std::string error;
  EXPECT_FALSE(capture::read_file(path, &records, &error));
  EXPECT_EQ(error, path + ": not a pcapng file");
  unlink(path.c_str());
  EXPECT_FALSE(capture::read_file(path, &records, &error));
  EXPECT_NE(error.find("cannot read " + path), std::string::npos) << error;
}

// A request of `code` with `body`: the 68-byte header (code at 8, data_len at 60) and the body.
std::string request(uint32_t code, const std::string& body, uint32_t data_len) {
  std::string r = le32(1) + le32(7) + le32(code) + std::string(48, '\0') + le32(data_len) + le32(0);
  return r + body;
}

// The key of im_migrate_baseline (code 46) wherever a request is cut: what a piece shows is the
// whole request's key cut to the piece, so that no fragment shows a byte of it.
TEST(TapKey, EveryPrefixMasksWhatTheWholeMasks) {
  const std::string body("/var/db/base.db\0secret\0\0", 24);
  const std::string whole = request(46, body, 24);
  const tap::Range key = tap::key_range(whole);
  ASSERT_EQ(key.offset, 84u);
  ASSERT_EQ(key.length, 6u);
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const tap::Range got = tap::key_range(whole.substr(0, cut));
    const size_t want = cut > 84 ? std::min<size_t>(cut - 84, 6) : 0;
    EXPECT_EQ(got.length, want);
    if (want > 0) {
      EXPECT_EQ(got.offset, 84u);
    }
    std::string shown = whole.substr(0, cut);
    tap::mask(&shown, got);
    EXPECT_EQ(shown.find("sec"), std::string::npos);
  }
}

TEST(TapKey, OnlyTheMigrationKey) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t offset, length;
  };
  const std::vector<Case> cases = {
      {"another code", request(44, std::string("\1id\0file\0", 9), 9), 0, 0},
      {"no path's end in the body", request(46, std::string("/p", 2), 2), 0, 0},
      {"path's end past data_len", request(46, std::string("/p\0key\0", 7), 2), 0, 0},
      {"key without its NUL: up to data_len", request(46, std::string("/p\0keyXX", 8), 6), 71, 3},
      {"empty key", request(46, std::string("/p\0\0\0", 5), 5), 71, 0},
      {"header only", request(46, "", 24), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tap::Range got = tap::key_range(c.bytes);
    EXPECT_EQ(got.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(got.offset, c.offset);
    }
  }
}

std::string dump_text(const std::string& head, const std::string& bytes) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  std::fprintf(f, "%s\n", head.c_str());
  tap::hex_rows(f, bytes);
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  return out;
}

// A dump of both pairs read back: rows shown as "*" restored, the sockets from the "opened"
// lines, the key masked again (or left as the dump has it with unmasked), times 1 ms apart.
TEST(TapDump, ReadsBackWhatTheTapWrote) {
  const std::string migrate = request(46, std::string("/var/db/base.db\0secret\0\0", 24), 24);
  const std::string event = std::string(100, 'e') + "tail";
  const std::string text =
      "== connection 1 opened\n" + dump_text("== connection 1 -> request, 92 bytes", migrate) +
      "== connection 2 opened on the event socket\n" +
      dump_text("== connection 2 -> event, 104 bytes", event) +
      dump_text("== connection 1 <- incomplete, 3 bytes", "abc") + "== connection 1 closed\n" +
      "== connection 3 opened\n== connection 3: /x refused: No such file\n";
  ASSERT_NE(text.find("\n*\n"), std::string::npos);  // rows were left out
  const std::string path = temp_path();
  write_bytes(path, text);
  for (bool unmasked : {false, true}) {
    SCOPED_TRACE(unmasked);
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(tap::read_dump(path, unmasked, &records, &error)) << error;
    ASSERT_EQ(records.size(), 8u);
    const Kind kinds[] = {Kind::opened,     Kind::frame,  Kind::opened, Kind::frame,
                          Kind::incomplete, Kind::closed, Kind::opened, Kind::closed};
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].kind, kinds[i]) << i;
      EXPECT_EQ(records[i].time_us, 1000 * i) << i;
    }
    std::string masked = migrate;
    masked.replace(84, 6, "******");
    EXPECT_EQ(records[1].bytes, unmasked ? migrate : masked);
    EXPECT_EQ(records[1].mask_length, unmasked ? 0u : 6u);
    EXPECT_EQ(records[1].socket, Socket::command);
    EXPECT_EQ(records[3].bytes, event);
    EXPECT_EQ(records[3].socket, Socket::event);
    EXPECT_EQ(records[3].direction, Direction::from_connector);
    EXPECT_EQ(records[4].bytes, "abc");
    EXPECT_EQ(records[4].direction, Direction::from_acceptor);
    EXPECT_EQ(records[7].connection, 3u);
  }
  unlink(path.c_str());
}

// Dumps that are not the tap's: one error naming the line, no records.
TEST(TapDump, Refused) {
  const std::string rows =
      dump_text("== connection 1 -> request, 40 bytes", "abcdefghijklmnopqrstuvwxyz0123456789ABCD");
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", "", ":0: no connection in the dump"},
      {"other text", "hello\n", ":1: not a line of a qvam-tap dump"},
      {"unknown head", "== connection 1 sideways\n", ":1: not a line"},
      {"connection 0", "== connection 0 opened\n", ":1: not a line"},
      {"rows without a head", rows.substr(rows.find('\n') + 1), ":1: not a line"},
      {"rows short of the size", rows.substr(0, rows.rfind("00000020")),
       "announces 40 bytes, its rows hold 32"},
      {"a row out of place",
       rows.substr(0, rows.find("00000010")) + rows.substr(rows.find("00000020")),
       ":3: a row out of its place"},
      {"a bad hex digit", "== connection 1 -> reply, 2 bytes\n00000000  0g 00  |..|\n",
       ":2: not a row"},
      {"star at the start", "== connection 1 -> reply, 2 bytes\n*\n", ":2: a \"*\" not after"},
  };
  const std::string path = temp_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.text);
    std::vector<Record> records;
    std::string error;
    EXPECT_FALSE(tap::read_dump(path, false, &records, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find(path), 0u) << error;
    EXPECT_TRUE(records.empty());
  }
  unlink(path.c_str());
}

}  // namespace
