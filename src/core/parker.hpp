// Parker: a one-token sleep primitive, one per registration.
//
// unpark() makes the token available (several unparks still make one token);
// park() returns once it has consumed the token, or spuriously; park_until()
// also returns when the deadline on the monotonic clock passes. A token made available before the
// park makes the next park return at once, which is what lets a wake-up that
// races with going to sleep never be lost (SLEEP.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

namespace velmora::core {

class Parker {
 public:
  using Clock = std::chrono::steady_clock;

  void park();
  void park_until(Clock::time_point deadline);
  void unpark();

 private:
  // Null deadline: no deadline.
  void park_with(const Clock::time_point* deadline);
  // Blocks while state_ is kParked, until woken or the deadline (if any)
  // passes; may return early for no reason.
  void sleep_while_parked(const Clock::time_point* deadline);
  void wake_sleeper();

  enum State : std::uint32_t { kEmpty, kParked, kNotified };
  std::atomic<std::uint32_t> state_{kEmpty};
#if !defined(__linux__)
  std::mutex mutex_;
  std::condition_variable wakeup_;
#endif
};

}  // namespace velmora::core
