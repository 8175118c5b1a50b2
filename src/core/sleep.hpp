// Sleep: which pool threads are searching for work and which are asleep, and
// the wake-ups that keep a queued job from waiting while threads sleep. The
// protocol and the argument that no wake-up is lost are in SLEEP.md; the
// comments below name its steps.
//
// A pool thread that runs out of work becomes a searcher (start_searching),
// and leaves that state either with a job (stop_searching) or by going to
// sleep (prepare_to_sleep, a last search, then a park with no deadline).
// Whoever makes a job visible calls notify_new_work: with nobody asleep that
// is one relaxed load; otherwise it wakes one sleeper when nobody searches,
// or counts a job event that the searchers will read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/parker.hpp"

namespace velmora::core {

class Sleep {
 public:
  Sleep();
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;

  // After a job became visible in a queue (a local queue or the injector).
  void notify_new_work() {
    if (fence_before_notify_) std::atomic_thread_fence(std::memory_order_seq_cst);
    // relaxed: on its own this load may miss a thread that is just falling
    // asleep; that thread's process barrier closes the gap (SLEEP.md).
    if (sleeping_of(counters_.load(std::memory_order_relaxed)) != 0) new_work_while_some_sleep();
  }

  void start_searching() noexcept;
  // Leaves the searching state with a job, or because the pool stops. True
  // when the caller was the last searcher and somebody sleeps: the caller
  // then looks at every queue and calls notify_new_work if one holds a job
  // (the hand-over of SLEEP.md).
  bool stop_searching() noexcept;

  // A searcher that found nothing becomes a sleeper: listed (most recent
  // last), counted, then a process barrier. Its caller must search every
  // queue once more before it parks. Returns false only when the barrier
  // could not be issued: the caller must then park with a deadline.
  bool prepare_to_sleep(std::uint64_t id, const std::shared_ptr<Parker>& parker);
  // The same without the barrier, for a nap: a park with a short deadline,
  // after which the caller searches again. A notifier's relaxed load may miss
  // a napper; the deadline bounds what that costs (SLEEP.md, "Naps").
  // Returns true, as prepare_to_sleep does when its barrier was issued.
  bool prepare_to_nap(std::uint64_t id, const std::shared_ptr<Parker>& parker);
  // The last search found a job: no longer a sleeper (or a searcher, if a
  // waker had already chosen this thread). True when somebody else sleeps:
  // the caller owes the same hand-over as after stop_searching.
  bool cancel_sleep(std::uint64_t id);
  // After a park returned: a searcher again, whoever unparked it.
  void resume_after_park(std::uint64_t id);

  // Unparks a sleeper, who becomes a searcher, whether or not someone else
  // searches (choose_sleeper_to_wake says which). False when nobody sleeps.
  bool wake_one();

  // Whether no pool thread is asleep or searching: a queued job then waits
  // for a running thread to finish its job.
  bool nobody_asleep_or_searching() const noexcept { return counters_.load(std::memory_order_seq_cst) % kOneJobEvent == 0; }
  // Sleepers woken so far.
  std::uint64_t wakes() const noexcept { return wakes_.load(std::memory_order_relaxed); }

  // Observers for tests.
  std::uint64_t sleeping_count() const noexcept { return sleeping_of(counters_.load(std::memory_order_seq_cst)); }
  std::uint64_t searching_count() const noexcept {
    return searching_of(counters_.load(std::memory_order_seq_cst));
  }
  std::vector<std::uint64_t> sleeping_ids() const;

 private:
  // One word, so that every transition is a single read-modify-write:
  //   bits 0-29  threads listed as asleep (== sleepers_.size() while mutex_ is free)
  //   bits 30-59 threads searching
  //   bits 60-63 job events, wrapping: counted by a submitter that saw a
  //              searcher. Nobody reads the count; the write is what orders
  //              the submitter's push before the searchers' next transition.
  static constexpr int kCountBits = 30;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  static constexpr std::uint64_t kOneSleeping = 1;
  static constexpr std::uint64_t kOneSearching = std::uint64_t{1} << kCountBits;
  static constexpr std::uint64_t kOneJobEvent = std::uint64_t{1} << (2 * kCountBits);
  static constexpr std::uint64_t sleeping_of(std::uint64_t c) noexcept { return c & kCountMask; }
  static constexpr std::uint64_t searching_of(std::uint64_t c) noexcept { return (c >> kCountBits) & kCountMask; }

  enum class WakeOutcome { woken, nobody_asleep, someone_searches };
  WakeOutcome wake_sleeper(bool unless_someone_searches);
  void new_work_while_some_sleep();

  struct Sleeper {
    std::uint64_t id;
    std::shared_ptr<Parker> parker;
    int cpu;  // the processor it fell asleep on, or -1
  };

  // Under mutex_; sleepers_ is not empty.
  std::vector<Sleeper>::iterator choose_sleeper_to_wake();

  alignas(64) std::atomic<std::uint64_t> counters_{0};
  // Without a process barrier, notifiers fence themselves. Read with counters_.
  const bool fence_before_notify_;

  alignas(64) mutable std::mutex mutex_;
  std::vector<Sleeper> sleepers_;  // most recent last
  std::atomic<std::uint64_t> wakes_{0};  // counted by wakers, beside the list they take from
};

}  // namespace velmora::core
