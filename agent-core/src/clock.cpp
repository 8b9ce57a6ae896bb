/*
 * Reads the system clock in milliseconds unless a replacement function is installed in one atomic
 * pointer, which readers and the setter share without a lock.
 */
#include "qvacore/clock.h"

#include <atomic>
#include <chrono>

namespace QvaCore {

namespace {
std::atomic<int64_t (*)()> time_source{nullptr};
}

int64_t TimeNowMillis() {
  if (auto source = time_source.load(std::memory_order_acquire)) return source();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SetTimeSource(int64_t (*source)()) { time_source.store(source, std::memory_order_release); }

}  // namespace QvaCore
