// ByteLock: the one-byte mutex of task and coroutine records.
//
// States: 0 free, 1 held, 2 held with (possible) parked waiters. Taking a free
// lock is one compare-and-swap 0 -> 1. A contender spins briefly retrying that
// CAS, then announces itself by swapping in 2 and parks on the byte (C++20
// atomic wait) until the value changes. Unlocking swaps in 0 and wakes one
// waiter only when the old value was 2, so an uncontended lock/unlock never
// makes a system call. A woken waiter re-takes the lock with state 2, because
// other waiters may still be parked: at worst that costs one spurious wake.
//
// Holders never nest two ByteLocks and never wait for the interpreter while
// holding one, so waiters park for short critical sections only.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sync/backoff.hpp"

namespace velmora::core {

class ByteLock {
 public:
  ByteLock() = default;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  void lock() noexcept {
    std::uint8_t expected = kFree;
    // acquire: pairs with the release in unlock(), so the previous holder's
    // writes to the guarded data are visible to us.
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return;
    lock_contended();
  }

  bool try_lock() noexcept {
    std::uint8_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    // release: publishes the guarded writes to the next holder.
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

  // For a forked child only, by the one thread that settles the record: a
  // holder that did not survive the fork never unlocks, so the lock is made
  // free. Returns whether it was held, in which case the guarded data may have
  // been left half-changed.
  bool reset_after_fork() noexcept { return state_.exchange(kFree, std::memory_order_relaxed) != kFree; }

 private:
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kContended = 2;
  static constexpr int kSpinLimit = 64;

  void lock_contended() noexcept {
    for (int spin = 0; spin < kSpinLimit; ++spin) {
      cpu_relax();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // From here on we always leave 2 behind, so the holder that releases after
    // us knows a waiter may be parked and wakes it.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      state_.wait(kContended, std::memory_order_relaxed);
  }

  std::atomic<std::uint8_t> state_{kFree};
};

}  // namespace velmora::core
