// Answers of the scan, update and maintenance commands.

#include "sim.h"

namespace {

// The uuid is echoed from the request, so it is empty for a global one; the rest is fixed text.
sim::Reply scan_status(const sim::Request& request) {
  return {0, "{\"uuid\":\"" + request.uuid + "\",\"state\":\"idle\",\"lastScan\":\"completed\"}"};
}

// Nothing is read from the request, so the answer is constant.
sim::Reply qvva_status(const sim::Request&) {
  return {0, "{\"engine\":\"1.0.0\",\"pattern\":\"20261222.1\",\"running\":true}"};
}

}  // namespace

SIM_COMMAND(QvAmRqHdr::scan_status, "status 0, a JSON text of the scan state", scan_status);
SIM_COMMAND(QvAmRqHdr::get_qvva_status, "status 0, a JSON text of engine and pattern versions",
            qvva_status);
