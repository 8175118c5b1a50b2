#include "module/completion/pending_awaits.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

// The list, and its length right after the last pruning: it is pruned again
// when it has doubled, so adding costs amortised constant time.
struct PendingAwaits {
  std::mutex mutex;
  std::vector<core::Ref<TaskCompletion>> records;  // guarded by mutex
  std::size_t pruned_length = 0;                   // guarded by mutex
};

// Never destroyed: a record may still be listed while the interpreter exits.
PendingAwaits& pending_awaits() {
  static auto* pending = new PendingAwaits;
  return *pending;
}

constexpr std::size_t kFirstPruning = 64;

}  // namespace

void note_pending_await(core::Ref<TaskCompletion> record) {
  static const bool hooked = (set_after_stop_hook(&abandon_pending_awaits), true);
  (void)hooked;
  PendingAwaits& pending = pending_awaits();
  std::vector<core::Ref<TaskCompletion>> completed;  // released after the lock: a release may run Python code
  std::lock_guard lock(pending.mutex);
  if (pending.records.size() >= std::max(kFirstPruning, 2 * pending.pruned_length)) {
    auto still_pending = std::stable_partition(pending.records.begin(), pending.records.end(),
                                               [](const auto& r) { return !r->is_complete(); });
    std::move(still_pending, pending.records.end(), std::back_inserter(completed));
    pending.records.erase(still_pending, pending.records.end());
    pending.pruned_length = pending.records.size();
  }
  pending.records.push_back(std::move(record));
}

void abandon_pending_awaits() {
  PendingAwaits& pending = pending_awaits();
  std::vector<core::Ref<TaskCompletion>> records;
  {
    std::lock_guard lock(pending.mutex);
    records = std::exchange(pending.records, {});
    pending.pruned_length = 0;
  }
  for (const auto& record : records) record->abandon_if_pool_stopped();
}

}  // namespace velmora::module
