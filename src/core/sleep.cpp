#include "core/sleep.hpp"

#include <algorithm>

#include "core/os_thread.hpp"
#include "core/process_barrier.hpp"

namespace velmora::core {

// Every read-modify-write of counters_ is sequentially consistent: each one
// both publishes what its thread did before (a push, a change of state) and
// acquires what earlier ones published, and SLEEP.md orders them in one total
// order with the searches around them.

Sleep::Sleep() : fence_before_notify_(!process_barrier_available()) {}

void Sleep::new_work_while_some_sleep() {
  for (;;) {
    const std::uint64_t c = counters_.load(std::memory_order_seq_cst);
    if (sleeping_of(c) == 0) return;
    if (searching_of(c) == 0) {
      if (wake_sleeper(/*unless_someone_searches=*/true) != WakeOutcome::someone_searches) return;
      continue;
    }
    // A job event: a write that the last searcher's leaving reads, so our
    // push happens before its look at the queues (SLEEP.md, case 3).
    if (searching_of(counters_.fetch_add(kOneJobEvent, std::memory_order_seq_cst)) != 0) return;
    // Every searcher left before the event landed: nobody will look.
  }
}

Sleep::WakeOutcome Sleep::wake_sleeper(bool unless_someone_searches) {
  std::shared_ptr<Parker> parker;
  {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return WakeOutcome::nobody_asleep;
    // Wakers decide under the lock and count their pick as a searcher before
    // releasing it, so of two racing wakers the second sees the first's pick.
    if (unless_someone_searches && searching_of(counters_.load(std::memory_order_seq_cst)) != 0) {
      return WakeOutcome::someone_searches;
    }
    const auto chosen = choose_sleeper_to_wake();
    parker = std::move(chosen->parker);
    sleepers_.erase(chosen);
    // One sleeping fewer (at least one is listed, so no borrow), one more searching.
    counters_.fetch_add(kOneSearching - kOneSleeping, std::memory_order_seq_cst);
  }
  wakes_.fetch_add(1, std::memory_order_relaxed);
  // Outside the lock: a futex wake is a system call.
  parker->unpark();
  return WakeOutcome::woken;
}

// The most recently listed sleeper that fell asleep on another processor than
// the caller's, else the most recent one: the caller's processor is busy, and
// a woken thread tends to be placed where it last ran (SLEEP.md, "Which
// sleeper").
std::vector<Sleep::Sleeper>::iterator Sleep::choose_sleeper_to_wake() {
  const int here = OsThread::current_cpu();
  for (auto it = sleepers_.end(); it != sleepers_.begin();) {
    --it;
    if (it->cpu != here) return it;
  }
  return std::prev(sleepers_.end());
}

bool Sleep::wake_one() { return wake_sleeper(/*unless_someone_searches=*/false) == WakeOutcome::woken; }

void Sleep::start_searching() noexcept { counters_.fetch_add(kOneSearching, std::memory_order_seq_cst); }

bool Sleep::stop_searching() noexcept {
  const std::uint64_t before = counters_.fetch_sub(kOneSearching, std::memory_order_seq_cst);
  return searching_of(before) == 1 && sleeping_of(before) != 0;
}

bool Sleep::prepare_to_nap(std::uint64_t id, const std::shared_ptr<Parker>& parker) {
  const int cpu = OsThread::current_cpu();
  std::lock_guard lock(mutex_);
  sleepers_.push_back({id, parker, cpu});
  // Cannot borrow: `searching` counts this thread.
  counters_.fetch_sub(kOneSearching - kOneSleeping, std::memory_order_seq_cst);
  return true;
}

bool Sleep::prepare_to_sleep(std::uint64_t id, const std::shared_ptr<Parker>& parker) {
  prepare_to_nap(id, parker);
  if (fence_before_notify_) {
    // Notifiers fence between their push and their load; the matching fence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
  }
  return process_barrier();
}

bool Sleep::cancel_sleep(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [id](const Sleeper& s) { return s.id == id; });
    if (it != sleepers_.end()) {
      sleepers_.erase(it);
      return sleeping_of(counters_.fetch_sub(kOneSleeping, std::memory_order_seq_cst)) > 1;
    }
  }
  return stop_searching();  // a waker had already made us a searcher
}

void Sleep::resume_after_park(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [id](const Sleeper& s) { return s.id == id; });
  // Not listed: a waker already moved us from sleeping to searching.
  if (it == sleepers_.end()) return;
  sleepers_.erase(it);
  counters_.fetch_add(kOneSearching - kOneSleeping, std::memory_order_seq_cst);
}

std::vector<std::uint64_t> Sleep::sleeping_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  ids.reserve(sleepers_.size());
  for (const Sleeper& s : sleepers_) ids.push_back(s.id);
  return ids;
}

}  // namespace velmora::core
