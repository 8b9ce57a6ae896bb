// The SAP status decoder over arbitrary replies, given in a buffer of exactly their size (the
// JSON parser must stop at the bound). A reply that is not JSON leaves the record zeroed.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qvam/wire_sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> exact(data, data + size);
  QvSap_Status status{1, 2, 3, 4, 5, 6};
  const bool taken = qvam::decode_sap_status(size ? exact.data() : nullptr, size, &status);
  if (!taken && (status.session | status.sessionRejected | status.sessionTotal |
                 status.sessionLastTime | status.scanTotal | status.scanLastTime) != 0) {
    std::abort();
  }
  return 0;
}
