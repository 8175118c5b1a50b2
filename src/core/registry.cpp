/*
 * Keeps a table of registered workers and derives from it an immutable list of stealers, which a
 * thief takes by copying one shared pointer. Adding or removing a worker changes the table and
 * replaces the list under one exclusive hold of the map lock. Removal also folds the worker's
 * counters into a running sum there, so a total counts it as live or as departed, not both.
 */
#include "core/registry.hpp"

#include "core/local_worker.hpp"

#include <optional>
#include <utility>

namespace velmora::core {
namespace {

void add_counters(CounterTotals& totals, const WorkerCounters* counters) noexcept {
  if (counters == nullptr) return;
  totals.jobs_run += counters->jobs_run.load(std::memory_order_relaxed);
  totals.steals += counters->steals.load(std::memory_order_relaxed);
  totals.sleeps += counters->sleeps.load(std::memory_order_relaxed);
}

}  // namespace

// Starts with an empty list, not a null pointer, so stealers() has something to return before the
// first registration.
WorkerRegistry::WorkerRegistry() : snapshot_(std::make_shared<const StealerSnapshot>()) {}

void WorkerRegistry::wake_all() {
  std::shared_lock lock(map_mutex_);
  for (auto& [id, entry] : entries_) entry.unparker->unpark();
}

// Replaced entries and snapshots are destroyed after the locks are released:
// dropping the last stealer of a queue whose owner is gone releases the jobs
// still in it, and a job's destructor may do anything.

void WorkerRegistry::add_entry(WorkerEntry entry) {
  std::shared_ptr<const StealerSnapshot> old_snapshot;
  std::optional<WorkerEntry> replaced;
  {
    std::unique_lock lock(map_mutex_);
    if (auto it = entries_.find(entry.worker_id); it != entries_.end()) {
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      const std::uint64_t id = entry.worker_id;
      entries_.emplace(id, std::move(entry));
    }
    old_snapshot = rebuild_snapshot();
  }
}

void WorkerRegistry::remove_entry(std::uint64_t id) {
  std::shared_ptr<const StealerSnapshot> old_snapshot;
  decltype(entries_)::node_type removed;
  {
    std::unique_lock lock(map_mutex_);
    removed = entries_.extract(id);
    // An unknown id extracts an empty node, so removing twice adds nothing twice.
    if (!removed.empty()) add_counters(departed_, removed.mapped().counters.get());
    old_snapshot = rebuild_snapshot();
  }
}

std::shared_ptr<const StealerSnapshot> WorkerRegistry::rebuild_snapshot() {
  auto fresh = std::make_shared<StealerSnapshot>();
  fresh->reserve(entries_.size());
  for (const auto& [id, entry] : entries_) fresh->push_back({id, entry.stealer});
  // Taken after the copying, so readers wait only for the pointer swap.
  std::unique_lock lock(snapshot_mutex_);
  return std::exchange(snapshot_, std::move(fresh));
}

std::uint64_t WorkerRegistry::live_worker_count() const {
  std::shared_lock lock(map_mutex_);
  return entries_.size();
}

CounterTotals WorkerRegistry::counter_totals() const {
  std::shared_lock lock(map_mutex_);
  // With 5 departed jobs and live workers at 2 and 3, jobs_run is 10.
  CounterTotals totals = departed_;
  for (const auto& [id, entry] : entries_) add_counters(totals, entry.counters.get());
  return totals;
}

std::shared_ptr<const StealerSnapshot> WorkerRegistry::stealers() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

}  // namespace velmora::core
