// WorkerRegistry: every thread that takes part in the pool, and the stealer
// snapshot that thieves read without the registry lock. Which threads sleep is
// Sleep's (sleep.hpp).
//
// Locks, in the only order in which they nest: the registry map, then the
// stealer snapshot. Neither is held while a job runs, while parking or while
// stealing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/local_queue.hpp"
#include "core/parker.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

struct WorkerCounters;

struct WorkerEntry {
  std::uint64_t worker_id = 0;
  std::shared_ptr<Parker> unparker;
  LocalQueue::Stealer stealer;
  WorkerKind kind = WorkerKind::native;
  std::shared_ptr<const WorkerCounters> counters;
};

struct CounterTotals {
  std::uint64_t jobs_run = 0;
  std::uint64_t steals = 0;
  std::uint64_t sleeps = 0;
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

  // Unparks every registered thread, asleep or not.
  void wake_all();

  void add_entry(WorkerEntry entry);
  void remove_entry(std::uint64_t id);
  std::uint64_t live_worker_count() const;
  std::shared_ptr<const StealerSnapshot> stealers() const;
  // The counters of every registration since the pool started, those that
  // left included.
  CounterTotals counter_totals() const;

 private:
  // Runs with map_mutex_ held exclusively. Returns the replaced snapshot.
  std::shared_ptr<const StealerSnapshot> rebuild_snapshot();

  alignas(64) mutable std::shared_mutex snapshot_mutex_;
  std::shared_ptr<const StealerSnapshot> snapshot_;

  alignas(64) mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::uint64_t, WorkerEntry> entries_;
  CounterTotals departed_;  // of removed entries; under map_mutex_

  alignas(64) std::atomic<std::uint64_t> next_worker_id_{1};
};

}  // namespace velmora::core
