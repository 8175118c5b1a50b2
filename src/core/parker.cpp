#include "core/parker.hpp"

namespace velmora::core {

// States: kEmpty (no token, owner not waiting), kParked (owner waiting on the
// condition variable, set and cleared by the owner under the mutex), kNotified
// (a token is available). Only the owner leaves kNotified, by consuming it.

void Parker::park_until(Clock::time_point deadline) {
  // acquire (here and below): pairs with the release exchange in unpark, so
  // what the waker wrote before unparking is visible when the park returns.
  std::uint32_t expected = kNotified;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;

  std::unique_lock lock(mutex_);
  expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_relaxed)) {
    // A token arrived between the fast path and taking the mutex.
    state_.exchange(kEmpty, std::memory_order_acquire);
    return;
  }
  while (wakeup_.wait_until(lock, deadline) != std::cv_status::timeout) {
    expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
  }
  // Timed out: leave kParked. A token that raced with the timeout is consumed
  // now rather than left for the next park.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() {
  // release: see park_until.
  if (state_.exchange(kNotified, std::memory_order_release) != kParked) return;
  // The owner holds the mutex from entering kParked until it waits, so taking
  // the mutex here orders our notify after the start of its wait.
  { std::lock_guard lock(mutex_); }
  wakeup_.notify_one();
}

}  // namespace velmora::core
