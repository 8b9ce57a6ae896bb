#include <atomic>

#include "qvam/catalogue.h"
#include "qvam/link.h"

namespace qvam {

static_assert(kFirstCode >= 0 && kLastCode < kRqNameCount,
              "every code of the catalogue has a slot in the request-name table");

namespace {

// Written by qvam_init while commands of other threads may already read it.
std::atomic<const char*> rq_names[kRqNameCount];

}  // namespace

void fill_request_names() {
  for (const CommandInfo& row : kCatalogue) {
    if (row.name) rq_names[row.code].store(row.name, std::memory_order_release);
  }
}

const char* rq_name(int code) {
  // The range test must come before the indexing. Code 52 stops here, while 21 passes and finds a
  // null slot.
  if (code < 0 || code >= kRqNameCount) return "Invalid";
  const char* name = rq_names[code].load(std::memory_order_acquire);
  return name ? name : "Invalid";
}

}  // namespace qvam
