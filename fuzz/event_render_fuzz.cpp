// Arbitrary header and body through do_evt, in a UTF-8 locale and in the "C" locale: the line is
// never empty, begins with the uuid text and a blank, carries a prefix of its type, and is what
// the locale's conversions make of the pieces.

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "amInterface.h"
#include "qvam/event.h"
#include "qvam/event_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    qvam::fill_event_names();
    return true;
  }();
  (void)once;
  if (size < qvam::kEvtHdrSize + 1) return 0;
  const bool utf8 = data[0] & 1;
  std::setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C");
  QvAmEvtHdr hdr;
  qvam::decode_evt_hdr(data + 1, size - 1, &hdr);
  const char* body = reinterpret_cast<const char*>(data) + 1 + qvam::kEvtHdrSize;
  const int body_len = static_cast<int>(size - 1 - qvam::kEvtHdrSize);

  const std::string line = qvam::do_evt(hdr, body_len > 0 ? body : nullptr, body_len);
  if (line.empty()) abort();
  if (line != qvam::render_via_locale_conversion(hdr, body, body_len)) abort();
  if (line.find(' ') == std::string::npos) abort();
  if (utf8) {
    // The uuid text, then the prefix; a body type keeps a valid UTF-8 body byte for byte.
    const size_t uuid_len = qvam::evt_uuid_len(hdr);
    const std::string uuid(hdr.uuid, uuid_len);
    std::string uuid_text;
    if (qvam::evt_is_global(hdr)) {
      uuid_text = "0";
    } else if (line.compare(0, uuid_len + 1, uuid + " ") == 0) {
      uuid_text = uuid;
    } else if (line[0] != ' ') {
      abort();
    }
    if (line.compare(0, uuid_text.size() + 1, uuid_text + " ") != 0) abort();
    const std::string rest = line.substr(uuid_text.size() + 1);
    if (hdr.type == QvAmEvtHdr::am_event) {
      if (rest.compare(0, 3, "Am ") != 0) abort();
      const std::string tail = rest.substr(3);
      if (!tail.empty() && tail != std::string(body, static_cast<size_t>(body_len))) abort();
    } else if (hdr.type == QvAmEvtHdr::im_scan_complete && rest != "ImDone na") {
      abort();
    }
  }
  return 0;
}
