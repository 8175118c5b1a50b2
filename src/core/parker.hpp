// Parker: a one-token sleep primitive, one per registration.
//
// unpark() makes the token available (several unparks still make one token);
// park_until() returns once it has consumed the token, when the deadline on the
// monotonic clock passes, or spuriously. A token made available before the
// park makes the next park return at once, which is what lets a wake-up that
// races with going to sleep never be lost (SLEEP.md).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::core {

class Parker {
 public:
  using Clock = std::chrono::steady_clock;

  void park_until(Clock::time_point deadline);
  void unpark();

 private:
  enum State : std::uint32_t { kEmpty, kParked, kNotified };
  std::atomic<std::uint32_t> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable wakeup_;
};

}  // namespace velmora::core
