// Makes the Wireshark dissector qvam.lua from its template: the line "--@QVAM_TABLES@" becomes the
// dissector's tables of request codes, event types and record sizes, taken from the command
// catalogue (qvam/catalogue.h), the event kinds (qvam/event_render.h) and the wire headers, so that
// no name or size is written down a second time in Lua.
//
//   qvam-wireshark-names TEMPLATE OUTPUT

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qvam/catalogue.h"
#include "qvam/event_render.h"
#include "qvam/event_wire.h"
#include "qvam/wire.h"
#include "qvam/wire_ac.h"
#include "qvam/wire_im.h"
#include "qvam/wire_sensor.h"

namespace {

constexpr char kMarker[] = "--@QVAM_TABLES@";

// A Lua string literal of `text`, or nil for null.
std::string lua_string(const char* text) {
  if (text == nullptr) return "nil";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string tables() {
  std::ostringstream out;
  out << "-- Made by qvam-wireshark-names from qvam/catalogue.h, qvam/event_render.h and the wire\n"
         "-- headers; edit those, not this.\n";
  out << "local CATALOGUE = {\n";
  for (const qvam::CommandInfo& row : qvam::kCatalogue) {
    out << "  [" << row.code << "] = {name = " << lua_string(row.name)
        << ", functions = " << lua_string(row.functions) << ", lua = " << lua_string(row.lua)
        << ", request = " << lua_string(row.request) << ", reply = " << lua_string(row.reply)
        << "},\n";
  }
  out << "}\n";
  out << "local EVENT_KINDS = {\n";
  for (int type = 0; type < qvam::kEvtKindCount; ++type) {
    const qvam::EvtKind* kind = qvam::evt_kind(type);
    out << "  [" << type << "] = {name = " << lua_string(kind->name)
        << ", prefix = " << lua_string(kind->prefix)
        << ", na = " << (kind->body_is_na ? "true" : "false") << "},\n";
  }
  out << "}\n";
  out << "local SIZES = {\n"
      << "  rq_hdr = " << qvam::kRqHdrSize << ",\n"
      << "  rsp_hdr = " << qvam::kRspHdrSize << ",\n"
      << "  evt_hdr = " << qvam::kEvtHdrSize << ",\n"
      << "  uuid = " << qvam::kUuidSize << ",\n"
      << "  rq_version = " << qvam::kRqVersion << ",\n"
      << "  inventory_build = " << qvam::kInventoryBuildSize << ",\n"
      << "  scan_id = " << qvam::kScanIdField << ",\n"
      << "  inventory_cmd_offset = " << qvam::kInventoryCmdOffset << ",\n"
      << "  extra_offset = " << qvam::kExtraOffset << ",\n"
      << "  extra = " << qvam::kExtraField << ",\n"
      << "  inventory_query = " << qvam::kInventoryQuerySize << ",\n"
      << "  ac_config = " << qvam::kAcConfigSize << ",\n"
      << "  ac_status_head = " << qvam::kAcStatusHeadSize << ",\n"
      << "  ac_status_list_after = " << qvam::kAcStatusListAfter << ",\n"
      << "  running_processes_head = " << qvam::kRunningProcessesHeadSize << ",\n"
      << "  baseline_query = " << qvam::kBaselineQuerySize << ",\n"
      << "  im_status_head = " << qvam::kImStatusHeadSize << ",\n"
      << "  rtim_head = " << qvam::kRtimHeadSize << ",\n"
      << "  rtim_length_extra = " << qvam::kRtimLengthExtra << ",\n"
      << "  sapscan_switch = " << qvam::kSapScanSwitchSize << ",\n"
      << "  sensor_query = " << qvam::kSensorQuerySize << ",\n"
      << "}\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvam-wireshark-names TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "qvam-wireshark-names: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  std::string line;
  int markers = 0;
  while (std::getline(in, line)) {
    if (line == kMarker) {
      text << tables();
      ++markers;
    } else {
      text << line << "\n";
    }
  }
  if (markers != 1) {
    std::cerr << "qvam-wireshark-names: " << argv[1] << " has " << markers << " lines " << kMarker
              << ", not one\n";
    return 1;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    if (!out.flush()) {
      std::cerr << "qvam-wireshark-names: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "qvam-wireshark-names: cannot rename " << tmp << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
