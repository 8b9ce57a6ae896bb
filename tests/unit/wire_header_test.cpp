// The command channel's request and reply headers, field by field at their byte offsets: the
// plug-in's codec and the fake daemon's own, both against the layout written out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "amInterface.h"
#include "fake_daemon.h"
#include "qvam/wire.h"

namespace {

// The bytes of an integer in host byte order.
std::string host_bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct Field {
  const char* name;
  size_t offset;
  std::string bytes;  // what the header holds from `offset` on
};

// The fields must cover the header byte for byte, in order.
std::string assemble(const std::vector<Field>& fields, size_t size) {
  std::string out;
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, out.size()) << f.name << " does not follow the field before it";
    out += f.bytes;
  }
  EXPECT_EQ(out.size(), size);
  return out;
}

void expect_fields(const std::vector<Field>& fields, const unsigned char* raw) {
  for (const Field& f : fields) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw) + f.offset, f.bytes.size()), f.bytes)
        << f.name << " at offset " << f.offset;
  }
}

// Request header: version 0, seq 4, code 8, uuid 12 (48 bytes), data_len 60, flags 64.
QvAmRqHdr request() {
  QvAmRqHdr hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.version = 1;
  hdr.seq = 0xa1a2a3a4;
  hdr.code = QvAmRqHdr::notify;
  std::memcpy(hdr.uuid, "vm-7", 4);
  hdr.data_len = 0x01020304;
  hdr.flags = 0x80000001;
  return hdr;
}

const std::vector<Field>& request_fields() {
  static const std::vector<Field> fields = {
      {"version", 0, host_bytes(1)},
      {"seq", 4, host_bytes(0xa1a2a3a4)},
      {"code", 8, host_bytes(19)},
      {"uuid", 12, "vm-7" + std::string(44, '\0')},
      {"data_len", 60, host_bytes(0x01020304)},
      {"flags", 64, host_bytes(0x80000001)},
  };
  return fields;
}

void expect_request(const QvAmRqHdr& got) {
  EXPECT_EQ(got.version, 1u);
  EXPECT_EQ(got.seq, 0xa1a2a3a4u);
  EXPECT_EQ(got.code, QvAmRqHdr::notify);
  EXPECT_EQ(std::string(got.uuid, sizeof got.uuid), "vm-7" + std::string(44, '\0'));
  EXPECT_EQ(got.data_len, 0x01020304u);
  EXPECT_EQ(got.flags, 0x80000001u);
}

// Reply header: seq 0, status 4 (signed), data_len 8 (signed).
const std::vector<Field>& reply_fields() {
  static const std::vector<Field> fields = {
      {"seq", 0, host_bytes(0xa1a2a3a4)},
      {"status", 4, host_bytes(0xfffffffe)},  // -2
      {"data_len", 8, host_bytes(0x01020304)},
  };
  return fields;
}

TEST(CommandWire, RequestHeaderFieldsAtTheirOffsets) {
  const std::string layout = assemble(request_fields(), 68);
  unsigned char raw[qvam::kRqHdrSize];
  qvam::encode_rq_hdr(request(), raw);
  expect_fields(request_fields(), raw);

  QvAmRqHdr back;
  const auto* bytes = reinterpret_cast<const unsigned char*>(layout.data());
  EXPECT_FALSE(qvam::decode_rq_hdr(bytes, 67, &back));
  ASSERT_TRUE(qvam::decode_rq_hdr(bytes, layout.size(), &back));
  expect_request(back);
}

TEST(CommandWire, ReplyHeaderFieldsAtTheirOffsets) {
  const std::string layout = assemble(reply_fields(), 12);
  unsigned char raw[qvam::kRspHdrSize];
  qvam::encode_rsp_hdr(QvAmRspHdr{0xa1a2a3a4, -2, 0x01020304}, raw);
  expect_fields(reply_fields(), raw);

  QvAmRspHdr back;
  const auto* bytes = reinterpret_cast<const unsigned char*>(layout.data());
  EXPECT_FALSE(qvam::decode_rsp_hdr(bytes, 11, &back));
  ASSERT_TRUE(qvam::decode_rsp_hdr(bytes, layout.size(), &back));
  EXPECT_EQ(back.seq, 0xa1a2a3a4u);
  EXPECT_EQ(back.status, -2);
  EXPECT_EQ(back.data_len, 0x01020304);
}

// The fake daemon that the sender's tests talk to reads and writes the same layout.
TEST(CommandWire, FakeDaemonCodesTheSameLayout) {
  const std::string request_layout = assemble(request_fields(), 68);
  expect_request(testing_support::parse_request_header(
      reinterpret_cast<const unsigned char*>(request_layout.data())));

  const std::string reply = testing_support::reply_header_bytes(0xa1a2a3a4, -2, 0x01020304);
  ASSERT_EQ(reply.size(), 12u);
  expect_fields(reply_fields(), reinterpret_cast<const unsigned char*>(reply.data()));
}

}  // namespace
