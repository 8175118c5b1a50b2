#include "core/parker.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace velmora::core {

// States: kEmpty (no token, owner not sleeping), kParked (owner sleeping or
// about to; only the owner enters and leaves it), kNotified (a token is
// available; only the owner consumes it).

void Parker::park() { park_with(nullptr); }

void Parker::park_until(Clock::time_point deadline) { park_with(&deadline); }

void Parker::park_with(const Clock::time_point* deadline) {
  // acquire (on every exit): pairs with the release exchange in unpark, so
  // what the waker wrote before unparking is visible when the park returns.
  std::uint32_t expected = kNotified;
  if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
  expected = kEmpty;
  if (state_.compare_exchange_strong(expected, kParked, std::memory_order_relaxed)) {
    for (;;) {
      sleep_while_parked(deadline);
      expected = kNotified;
      if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
      if (deadline != nullptr && Clock::now() >= *deadline) break;
    }
  }
  // Timed out, or a token arrived between the two exchanges above: leave
  // kParked, consuming a token that raced in rather than keeping it for the
  // next park.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() {
  // release: see park_until.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) wake_sleeper();
}

#if defined(__linux__)

// The state word itself is the futex: the kernel compares it with kParked
// under its own lock, so an unpark between our state change and the sleep
// makes the sleep return at once.
void Parker::sleep_while_parked(const Clock::time_point* deadline) {
  timespec absolute{};
  if (deadline != nullptr) {
    const auto since_epoch = deadline->time_since_epoch();  // CLOCK_MONOTONIC, like steady_clock
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    absolute = {static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_BITSET_PRIVATE, kParked,
          deadline != nullptr ? &absolute : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Parker::wake_sleeper() {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#else

void Parker::sleep_while_parked(const Clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != kParked) return;
  if (deadline != nullptr) {
    wakeup_.wait_until(lock, *deadline);
  } else {
    wakeup_.wait(lock);
  }
}

void Parker::wake_sleeper() {
  // Taking the mutex orders the notify after the sleeper's check of the state.
  { std::lock_guard lock(mutex_); }
  wakeup_.notify_one();
}

#endif

}  // namespace velmora::core
