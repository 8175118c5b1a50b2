// WorkerRegistry: every thread that takes part in the pool, which of them are
// idle, and the stealer snapshot that thieves read without the registry lock.
//
// Locks, in the only order in which they nest: the registry map, then either
// the stealer snapshot or the idle list. None is held while a job runs, while
// parking or while stealing. The idle list and idle count implement the sleep
// protocol of SLEEP.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/local_queue.hpp"
#include "core/parker.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

struct WorkerEntry {
  std::uint64_t worker_id = 0;
  std::shared_ptr<Parker> unparker;
  LocalQueue::Stealer stealer;
  WorkerKind kind = WorkerKind::native;
};

struct StealerRef {
  std::uint64_t worker_id;
  LocalQueue::Stealer stealer;
};
// Immutable once published; rebuilt on every registration and deregistration.
using StealerSnapshot = std::vector<StealerRef>;

class WorkerRegistry {
 public:
  WorkerRegistry();

  // Ids start at 1 and are never reused.
  std::uint64_t take_worker_id() noexcept { return next_worker_id_.fetch_add(1, std::memory_order_relaxed); }

  // Announces `id` as about to park; listed at most once. The idle-count
  // increment is a full barrier (SLEEP.md).
  void mark_idle(std::uint64_t id);
  // Removes every occurrence of `id`.
  void unmark_idle(std::uint64_t id);
  // Unparks the most recently idle worker that is still registered; false
  // when nobody is idle. Costs one atomic load when the idle list is empty.
  bool wake_one();
  // Unparks every registered thread; the idle list is left alone.
  void wake_all();

  void add_entry(WorkerEntry entry);
  void remove_entry(std::uint64_t id);
  std::uint64_t live_worker_count() const;
  std::shared_ptr<const StealerSnapshot> stealers() const;

  // Observers for tests.
  std::vector<std::uint64_t> idle_ids() const;
  std::uint64_t idle_count() const noexcept { return idle_count_.load(std::memory_order_seq_cst); }

 private:
  // Both run with map_mutex_ held exclusively. Returns the replaced snapshot.
  std::shared_ptr<const StealerSnapshot> rebuild_snapshot();
  std::uint64_t erase_idle_locked(std::uint64_t id);

  alignas(64) mutable std::mutex idle_mutex_;
  std::vector<std::uint64_t> idle_;  // most recent last
  // Equals idle_.size() whenever idle_mutex_ is free; read without the lock
  // as the fast test of wake_one, changed only under the lock.
  alignas(64) std::atomic<std::uint64_t> idle_count_{0};

  alignas(64) mutable std::shared_mutex snapshot_mutex_;
  std::shared_ptr<const StealerSnapshot> snapshot_;

  alignas(64) mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::uint64_t, WorkerEntry> entries_;

  alignas(64) std::atomic<std::uint64_t> next_worker_id_{1};
};

}  // namespace velmora::core
