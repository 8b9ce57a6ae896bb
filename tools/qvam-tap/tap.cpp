#include "tap.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <map>

namespace tap {

namespace {

constexpr size_t kRequestHeader = 68, kReplyHeader = 12;
constexpr uint32_t kImMigrateBaseline = 46;  // QvAmRqHdr::im_migrate_baseline

uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

}  // namespace

size_t frame_size(const std::string& pending, bool forward, Frames frames) {
  if (frames == Frames::none || (frames == Frames::event && !forward)) return 0;
  const size_t head = forward ? kRequestHeader : kReplyHeader;
  if (pending.size() < head) return 0;
  const uint32_t raw = u32_at(pending, forward ? 60 : 8);
  // A reply's length is signed: zero or less means no body.
  const size_t body = forward ? raw : (static_cast<int32_t>(raw) > 0 ? raw : 0);
  return pending.size() >= head + body ? head + body : 0;
}

Range key_range(const std::string& bytes) {
  if (bytes.size() < kRequestHeader || u32_at(bytes, 8) != kImMigrateBaseline) return {};
  const size_t body_end =
      std::min<size_t>(bytes.size(), kRequestHeader + size_t{u32_at(bytes, 60)});
  const Range key =
      body_key_range(std::string_view(bytes).substr(0, body_end).substr(kRequestHeader));
  return key.length == 0 ? Range{} : Range{kRequestHeader + key.offset, key.length};
}

Range body_key_range(std::string_view body) {
  const size_t path_end = body.find('\0');
  if (path_end == std::string_view::npos || path_end + 1 >= body.size()) return {};
  const size_t start = path_end + 1;
  size_t end = body.find('\0', start);
  if (end == std::string_view::npos) end = body.size();
  return {start, end - start};
}

void mask(std::string* bytes, Range range) {
  if (range.offset < bytes->size()) {
    bytes->replace(range.offset, std::min(range.length, bytes->size() - range.offset),
                   std::min(range.length, bytes->size() - range.offset), '*');
  }
}

void hex_rows(FILE* out, const std::string& bytes) {
  bool skipping = false;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    // Rows equal to the one before are shown as one "*", as hexdump -C does.
    const bool last = row + 16 >= bytes.size();
    if (row > 0 && !last && bytes.compare(row, 16, bytes, row - 16, 16) == 0) {
      if (!skipping) std::fputs("*\n", out);
      skipping = true;
      continue;
    }
    skipping = false;
    std::fprintf(out, "%08zx ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i % 8 == 0) std::fputc(' ', out);
      if (i < bytes.size()) {
        std::fprintf(out, "%02x ", static_cast<unsigned char>(bytes[i]));
      } else {
        std::fputs("   ", out);
      }
    }
    std::fputs(" |", out);
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      std::fputc(c >= 0x20 && c < 0x7f ? c : '.', out);
    }
    std::fputs("|\n", out);
  }
}

namespace {

// One "== connection N ..." line of a dump.
struct Head {
  enum { opened, frame, refused, closed } what;
  uint32_t connection = 0;
  bool event_socket = false;  // "opened on the event socket"
  bool forward = false;
  std::string name;  // request, reply, event, incomplete, all
  size_t size = 0;
};

bool number(const std::string& text, size_t* at, uint64_t limit, uint64_t* value) {
  const size_t start = *at;
  uint64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[*at] - '0');
    if (v > limit) return false;
    ++*at;
  }
  *value = v;
  return *at > start;
}

bool parse_head(const std::string& line, Head* head) {
  static const std::string lead = "== connection ";
  if (line.compare(0, lead.size(), lead) != 0) return false;
  size_t at = lead.size();
  uint64_t n;
  if (!number(line, &at, UINT32_MAX, &n) || n == 0) return false;
  head->connection = static_cast<uint32_t>(n);
  const std::string rest = line.substr(at);
  if (rest == " opened" || rest == " opened on the event socket") {
    head->what = Head::opened;
    head->event_socket = rest != " opened";
    return true;
  }
  if (rest == " closed") {
    head->what = Head::closed;
    return true;
  }
  if (rest.compare(0, 2, ": ") == 0 && rest.find(" refused: ") != std::string::npos) {
    head->what = Head::refused;
    return true;
  }
  if (rest.size() < 5 || rest[0] != ' ' || rest[3] != ' ') return false;
  if (rest.compare(1, 2, "->") != 0 && rest.compare(1, 2, "<-") != 0) return false;
  head->forward = rest[1] == '-';
  const size_t comma = rest.find(", ", 4);
  if (comma == std::string::npos) return false;
  head->name = rest.substr(4, comma - 4);
  if (head->name != "request" && head->name != "reply" && head->name != "event" &&
      head->name != "incomplete" && head->name != "all") {
    return false;
  }
  at = comma + 2;
  uint64_t size;
  if (!number(rest, &at, uint64_t{1} << 32, &size) || rest.substr(at) != " bytes") return false;
  head->what = Head::frame;
  head->size = static_cast<size_t>(size);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "OOOOOOOO  xx xx ... |text|": the row's offset and bytes.
bool parse_row(const std::string& line, size_t* offset, std::string* bytes) {
  if (line.size() < 10 || line.compare(8, 2, "  ") != 0) return false;
  size_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    const int d = hex_digit(line[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<size_t>(d);
  }
  *offset = v;
  bytes->clear();
  size_t at = 10;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 8) {
      if (at >= line.size() || line[at] != ' ') return false;
      ++at;
    }
    if (at + 3 > line.size()) return false;
    const int hi = hex_digit(line[at]), lo = hex_digit(line[at + 1]);
    if (hi < 0 || lo < 0) break;  // the row ends here (blanks up to the text)
    if (line[at + 2] != ' ') return false;
    bytes->push_back(static_cast<char>(hi << 4 | lo));
    at += 3;
  }
  if (bytes->empty()) return false;
  const size_t bar = line.find('|', at);
  return bar != std::string::npos && line.back() == '|' && bar < line.size() - 1;
}

}  // namespace

bool read_dump(const std::string& path, bool unmasked, std::vector<capture::Record>* records,
               std::string* error) {
  records->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t line_no = 0;
  auto fail = [&](const std::string& what) {
    *error = path + ":" + std::to_string(line_no) + ": " + what;
    records->clear();
    return false;
  };
  std::map<uint32_t, bool> event_connection;  // from the "opened" lines
  bool any_command_frame = false, any_event_frame = false;
  capture::Record* frame = nullptr;  // the frame whose rows are being read
  size_t frame_size = 0, frame_line = 0;
  std::string last_row;  // for "*"
  bool eliding = false;
  auto finish = [&]() {
    if (frame == nullptr) return true;
    if (eliding) return false;  // "*" must be followed by the frame's last row
    if (frame->bytes.size() != frame_size) return false;
    frame = nullptr;
    return true;
  };
  auto size_error = [&]() {
    return fail("the frame of line " + std::to_string(frame_line) + " announces " +
                std::to_string(frame_size) + " bytes, its rows hold " +
                std::to_string(frame->bytes.size()));
  };
  std::string line;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.compare(0, 3, "== ") == 0) {
      if (!finish()) return size_error();
      Head head;
      if (!parse_head(line, &head)) return fail("not a line of a qvam-tap dump");
      capture::Record r;
      r.connection = head.connection;
      switch (head.what) {
        case Head::opened:
          r.kind = capture::Kind::opened;
          event_connection[head.connection] = head.event_socket;
          break;
        case Head::refused:
        case Head::closed:
          r.kind = capture::Kind::closed;
          break;
        case Head::frame:
          r.direction =
              head.forward ? capture::Direction::from_connector : capture::Direction::from_acceptor;
          r.kind = head.name == "incomplete" || head.name == "all" ? capture::Kind::incomplete
                                                                   : capture::Kind::frame;
          if (head.name == "event") any_event_frame = true;
          if (head.name == "request" || head.name == "reply") any_command_frame = true;
          break;
      }
      records->push_back(std::move(r));
      if (head.what == Head::frame) {
        frame = &records->back();
        frame_size = head.size;
        frame_line = line_no;
        eliding = false;
        last_row.clear();
        if (frame_size == 0) frame = nullptr;
      }
      continue;
    }
    if (frame == nullptr) return fail("not a line of a qvam-tap dump");
    if (line == "*") {
      if (last_row.size() != 16 || eliding) return fail("a \"*\" not after a whole row");
      eliding = true;
      continue;
    }
    size_t offset;
    std::string bytes;
    if (!parse_row(line, &offset, &bytes)) return fail("not a row of a hex dump");
    if (eliding) {
      // The rows left out are copies of the one before.
      if (offset <= frame->bytes.size() || (offset - frame->bytes.size()) % 16 != 0 ||
          offset > frame_size) {
        return fail("the row after \"*\" does not follow it");
      }
      while (frame->bytes.size() < offset) frame->bytes += last_row;
      eliding = false;
    }
    if (offset != frame->bytes.size()) return fail("a row out of its place");
    if (bytes.size() != 16 && offset + bytes.size() != frame_size) {
      return fail("a short row before the frame's last");
    }
    frame->bytes += bytes;
    if (frame->bytes.size() > frame_size) return size_error();
    last_row = bytes;
  }
  if (!finish()) return size_error();
  if (records->empty()) return fail("no connection in the dump");
  // A dump of one pair taken with --frames event has events and no requests or replies: its
  // connections are on the event socket, as are those announced on it in a dump of both pairs.
  const bool event_dump = any_event_frame && !any_command_frame;
  uint64_t time = 0;
  for (capture::Record& r : *records) {
    r.time_us = time;
    time += 1000;
    const auto found = event_connection.find(r.connection);
    const bool on_event = event_dump || (found != event_connection.end() && found->second);
    r.socket = on_event ? capture::Socket::event : capture::Socket::command;
    if (!unmasked && !on_event && r.direction == capture::Direction::from_connector &&
        !r.bytes.empty()) {
      const Range key = key_range(r.bytes);
      mask(&r.bytes, key);
      r.mask_offset = static_cast<uint32_t>(key.offset);
      r.mask_length = static_cast<uint32_t>(key.length);
    }
  }
  return true;
}

void print_records(FILE* out, const std::vector<capture::Record>& records) {
  static const char* const kinds[] = {"", "frame", "fragment", "opened", "closed", "incomplete"};
  for (const capture::Record& r : records) {
    std::fprintf(out, "%" PRIu64 ".%06" PRIu64 " connection %" PRIu32 " %s ", r.time_us / 1000000,
                 r.time_us % 1000000, r.connection,
                 r.socket == capture::Socket::event ? "event" : "command");
    const char* kind = kinds[static_cast<int>(r.kind)];
    if (r.kind == capture::Kind::opened || r.kind == capture::Kind::closed) {
      std::fprintf(out, "%s\n", kind);
      continue;
    }
    std::fprintf(out, "%s %s, %zu bytes",
                 r.direction == capture::Direction::from_connector ? "->" : "<-", kind,
                 r.bytes.size());
    if (r.mask_length > 0) {
      std::fprintf(out, ", masked %" PRIu32 "+%" PRIu32, r.mask_offset, r.mask_length);
    }
    std::fputc('\n', out);
    hex_rows(out, r.bytes);
  }
}

}  // namespace tap
