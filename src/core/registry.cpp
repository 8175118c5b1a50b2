#include "core/registry.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora::core {

WorkerRegistry::WorkerRegistry() : snapshot_(std::make_shared<const StealerSnapshot>()) {}

void WorkerRegistry::mark_idle(std::uint64_t id) {
  std::lock_guard lock(idle_mutex_);
  if (std::find(idle_.begin(), idle_.end(), id) != idle_.end()) return;
  idle_.push_back(id);
  // seq_cst read-modify-write: the full barrier on the sleeper's side of
  // SLEEP.md; its following look at the injector cannot be done before it.
  idle_count_.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t WorkerRegistry::erase_idle_locked(std::uint64_t id) {
  const auto removed = std::erase(idle_, id);
  if (removed != 0) idle_count_.fetch_sub(removed, std::memory_order_seq_cst);
  return removed;
}

void WorkerRegistry::unmark_idle(std::uint64_t id) {
  std::lock_guard lock(idle_mutex_);
  erase_idle_locked(id);
}

bool WorkerRegistry::wake_one() {
  // seq_cst: the submitter's side of SLEEP.md, after its full-barrier push.
  if (idle_count_.load(std::memory_order_seq_cst) == 0) return false;
  for (;;) {
    std::uint64_t id;
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.empty()) return false;
      id = idle_.back();
      idle_.pop_back();
      idle_count_.fetch_sub(1, std::memory_order_seq_cst);
    }
    std::shared_lock lock(map_mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.unparker->unpark();
      return true;
    }
    // That worker deregistered after announcing itself: try the next one.
  }
}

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
    old_snapshot = rebuild_snapshot();
    std::lock_guard idle_lock(idle_mutex_);
    erase_idle_locked(id);
  }
}

std::shared_ptr<const StealerSnapshot> WorkerRegistry::rebuild_snapshot() {
  auto fresh = std::make_shared<StealerSnapshot>();
  fresh->reserve(entries_.size());
  for (const auto& [id, entry] : entries_) fresh->push_back({id, entry.stealer});
  std::unique_lock lock(snapshot_mutex_);
  return std::exchange(snapshot_, std::move(fresh));
}

std::uint64_t WorkerRegistry::live_worker_count() const {
  std::shared_lock lock(map_mutex_);
  return entries_.size();
}

std::shared_ptr<const StealerSnapshot> WorkerRegistry::stealers() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

std::vector<std::uint64_t> WorkerRegistry::idle_ids() const {
  std::lock_guard lock(idle_mutex_);
  return idle_;
}

}  // namespace velmora::core
