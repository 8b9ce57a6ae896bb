#include "capture_file.h"

#include <cerrno>
#include <cstring>

namespace capture {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kByteOrderSwapped = 0x4D3C2B1A;
constexpr uint16_t kOptEnd = 0, kOptIfName = 2, kOptIfTsresol = 9;

void put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void pad4(std::string* out) {
  while (out->size() % 4 != 0) out->push_back('\0');
}

uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A block: type, total length, body, total length again.
std::string block(uint32_t type, const std::string& body) {
  std::string out;
  const uint32_t total = static_cast<uint32_t>(12 + body.size());
  put32(&out, type);
  put32(&out, total);
  out += body;
  put32(&out, total);
  return out;
}

std::string file_head() {
  std::string shb;
  put32(&shb, kByteOrderMagic);
  put16(&shb, 1);  // major
  put16(&shb, 0);  // minor
  put32(&shb, 0xffffffff);
  put32(&shb, 0xffffffff);  // section length -1: not given
  std::string idb;
  put16(&idb, kLinkType);
  put16(&idb, 0);
  put32(&idb, 0);  // snaplen: no limit
  put16(&idb, kOptIfName);
  put16(&idb, 4);
  idb += "qvam";
  put16(&idb, kOptIfTsresol);
  put16(&idb, 1);
  idb.push_back(6);  // 10^-6 s
  pad4(&idb);
  put16(&idb, kOptEnd);
  put16(&idb, 0);
  return block(kSectionHeader, shb) + block(kInterfaceDescription, idb);
}

std::string packet(const Record& r) {
  std::string data = "QVAM";
  data.push_back(1);
  data.push_back(static_cast<char>(r.socket));
  data.push_back(static_cast<char>(r.direction));
  data.push_back(static_cast<char>(r.kind));
  put32(&data, r.connection);
  put32(&data, r.mask_offset);
  put32(&data, r.mask_length);
  put32(&data, 0);
  data += r.bytes;
  std::string epb;
  put32(&epb, 0);  // interface
  put32(&epb, static_cast<uint32_t>(r.time_us >> 32));
  put32(&epb, static_cast<uint32_t>(r.time_us & 0xffffffff));
  put32(&epb, static_cast<uint32_t>(data.size()));
  put32(&epb, static_cast<uint32_t>(data.size()));
  epb += data;
  pad4(&epb);
  return block(kEnhancedPacket, epb);
}

// Time stamp units per second of an interface, from its if_tsresol option (10^-6 without one).
struct Interface {
  uint64_t units_per_second = 1000000;
};

// The options of a block body from `at` to `end`; false when they run past it.
bool read_tsresol(const std::string& s, size_t at, size_t end, Interface* iface) {
  while (at + 4 <= end) {
    const uint16_t code = get16(s, at), length = get16(s, at + 2);
    at += 4;
    if (code == kOptEnd) return true;
    if (length > end - at) return false;
    if (code == kOptIfTsresol && length >= 1) {
      const unsigned char v = static_cast<unsigned char>(s[at]);
      const unsigned exponent = v & 0x7f;
      if (v & 0x80) {
        if (exponent > 63) return false;
        iface->units_per_second = uint64_t{1} << exponent;
      } else {
        if (exponent > 19) return false;
        uint64_t u = 1;
        for (unsigned i = 0; i < exponent; ++i) u *= 10;
        iface->units_per_second = u;
      }
    }
    at += (length + 3u) & ~3u;
  }
  return at <= end;
}

uint64_t to_microseconds(uint64_t ts, uint64_t units_per_second) {
  if (units_per_second == 1000000) return ts;
  const unsigned __int128 us = static_cast<unsigned __int128>(ts) * 1000000 / units_per_second;
  return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

std::string at_offset(size_t offset) { return "block at offset " + std::to_string(offset) + ": "; }

}  // namespace

bool Writer::open(const std::string& path, std::string* error) {
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  const std::string head = file_head();
  if (std::fwrite(head.data(), 1, head.size(), file_) != head.size() || std::fflush(file_) != 0) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    close();
    return false;
  }
  return true;
}

bool Writer::write(const Record& r, std::string* error) {
  if (file_ == nullptr) {
    if (error) *error = "capture file not open";
    return false;
  }
  const std::string b = packet(r);
  if (std::fwrite(b.data(), 1, b.size(), file_) != b.size() || std::fflush(file_) != 0) {
    if (error) *error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Writer::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::string encode(const std::vector<Record>& records) {
  std::string out = file_head();
  for (const Record& r : records) out += packet(r);
  return out;
}

bool decode(const std::string& s, std::vector<Record>* records, std::string* error) {
  records->clear();
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    records->clear();
    return false;
  };
  if (s.size() < 12 || get32(s, 0) != kSectionHeader) return fail("not a pcapng file");
  if (get32(s, 8) == kByteOrderSwapped) return fail("a big-endian pcapng file (not supported)");
  if (get32(s, 8) != kByteOrderMagic) return fail("not a pcapng file (wrong byte-order magic)");
  std::vector<Interface> interfaces;
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 12) return fail(at_offset(at) + "truncated block header");
    const uint32_t type = get32(s, at), total = get32(s, at + 4);
    if (total < 12 || total % 4 != 0) {
      return fail(at_offset(at) + "bad block length " + std::to_string(total));
    }
    if (total > s.size() - at) {
      return fail(at_offset(at) + "block length " + std::to_string(total) +
                  " runs past the end of the file (" + std::to_string(s.size() - at) +
                  " bytes left)");
    }
    if (get32(s, at + total - 4) != total) {
      return fail(at_offset(at) + "block lengths at its start and end differ");
    }
    const size_t body = at + 8, end = at + total - 4;
    if (type == kSectionHeader) {
      if (end - body < 16) return fail(at_offset(at) + "short section header");
      if (get32(s, body) != kByteOrderMagic) {
        return fail(at_offset(at) + "section of another byte order (not supported)");
      }
      if (get16(s, body + 4) != 1) {
        return fail(at_offset(at) + "pcapng version " + std::to_string(get16(s, body + 4)) +
                    " (not 1)");
      }
      interfaces.clear();
    } else if (type == kInterfaceDescription) {
      if (end - body < 8) return fail(at_offset(at) + "short interface description");
      const uint16_t link = get16(s, body);
      if (link != kLinkType) {
        return fail(at_offset(at) + "link type " + std::to_string(link) + ", not " +
                    std::to_string(kLinkType) + " (not a qvam-tap capture)");
      }
      Interface iface;
      if (!read_tsresol(s, body + 8, end, &iface)) {
        return fail(at_offset(at) + "bad interface options");
      }
      interfaces.push_back(iface);
    } else if (type == kEnhancedPacket) {
      if (end - body < 20) return fail(at_offset(at) + "short packet block");
      const uint32_t iface = get32(s, body);
      if (iface >= interfaces.size()) {
        return fail(at_offset(at) + "packet of interface " + std::to_string(iface) +
                    ", which is not described");
      }
      const uint64_t ts = uint64_t{get32(s, body + 4)} << 32 | get32(s, body + 8);
      const uint32_t captured = get32(s, body + 12);
      const size_t data = body + 20;
      if (captured > end - data) {
        return fail(at_offset(at) + "captured length " + std::to_string(captured) +
                    " runs past the block");
      }
      if (captured < kPseudoHeaderSize) {
        return fail(at_offset(at) + "packet of " + std::to_string(captured) +
                    " bytes has no room for the 24-byte pseudo-header");
      }
      if (s.compare(data, 4, "QVAM") != 0) return fail(at_offset(at) + "wrong packet magic");
      if (s[data + 4] != 1) {
        return fail(at_offset(at) + "pseudo-header version " +
                    std::to_string(static_cast<unsigned char>(s[data + 4])) + " (not 1)");
      }
      Record r;
      const unsigned char socket = static_cast<unsigned char>(s[data + 5]);
      const unsigned char direction = static_cast<unsigned char>(s[data + 6]);
      const unsigned char kind = static_cast<unsigned char>(s[data + 7]);
      if (socket < 1 || socket > 2 || direction < 1 || direction > 2 || kind < 1 || kind > 5) {
        return fail(at_offset(at) + "unknown socket, direction or kind (" + std::to_string(socket) +
                    ", " + std::to_string(direction) + ", " + std::to_string(kind) + ")");
      }
      r.time_us = to_microseconds(ts, interfaces[iface].units_per_second);
      r.socket = static_cast<Socket>(socket);
      r.direction = static_cast<Direction>(direction);
      r.kind = static_cast<Kind>(kind);
      r.connection = get32(s, data + 8);
      r.mask_offset = get32(s, data + 12);
      r.mask_length = get32(s, data + 16);
      const size_t payload = captured - kPseudoHeaderSize;
      if (r.mask_length > payload || r.mask_offset > payload - r.mask_length) {
        return fail(at_offset(at) + "mask outside the payload");
      }
      r.bytes.assign(s, data + kPseudoHeaderSize, payload);
      records->push_back(std::move(r));
    }
    at += total;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<Record>* records, std::string* error) {
  records->clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // The whole file in memory: the blocks are then bounded by its real size, whatever a length
  // field claims.
  std::string data;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (failed) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(saved);
    return false;
  }
  std::string why;
  if (!decode(data, records, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace capture
