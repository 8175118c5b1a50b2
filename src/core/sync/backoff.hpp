// Processor pause hint and a bounded spin-then-yield backoff for short waits
// on another thread that is known to be making progress.
#pragma once

#include <thread>

namespace velmora::core {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

class Backoff {
 public:
  // Spins with growing bursts of pause hints, then yields the processor: the
  // thread waited for may be descheduled on a busy machine.
  void snooze() noexcept {
    if (step_ < kSpinSteps) {
      for (unsigned i = 0; i < (1u << step_); ++i) cpu_relax();
      ++step_;
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned kSpinSteps = 7;
  unsigned step_ = 0;
};

}  // namespace velmora::core
