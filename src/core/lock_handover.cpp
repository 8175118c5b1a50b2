#include "core/lock_handover.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace velmora::core {
namespace {

// Read by the monitor only for a stalled futex wait, written once or twice per
// process: a mutex is plenty.
std::mutex g_mutex;
std::optional<std::vector<AddressRange>> g_ranges;  // nothing: never taught

}  // namespace

void set_lock_handover_waits(std::vector<AddressRange> ranges) {
  std::lock_guard lock(g_mutex);
  g_ranges = std::move(ranges);
}

void forget_lock_handover_waits() {
  std::lock_guard lock(g_mutex);
  g_ranges.reset();
}

std::optional<std::vector<AddressRange>> lock_handover_waits() {
  std::lock_guard lock(g_mutex);
  return g_ranges;
}

FutexWait classify_futex_wait(std::uintptr_t word) {
  std::lock_guard lock(g_mutex);
  if (!g_ranges) return FutexWait::unknown;
  const bool handover = std::any_of(g_ranges->begin(), g_ranges->end(),
                                    [word](const AddressRange& r) { return r.begin <= word && word < r.end; });
  return handover ? FutexWait::lock_handover : FutexWait::other;
}

}  // namespace velmora::core
