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
      spin();
    } else {
      std::this_thread::yield();
    }
  }

  // A burst of pause hints, growing to 2^(kSpinSteps - 1) and staying there:
  // never yields, for a wait that must not hand the processor to a busy
  // process beside the pool for that process's whole time slice.
  void spin() noexcept {
    const unsigned burst = 1u << (step_ < kSpinSteps ? step_ : kSpinSteps - 1);
    for (unsigned i = 0; i < burst; ++i) cpu_relax();
    if (step_ < kSpinSteps) ++step_;
  }

 private:
  static constexpr unsigned kSpinSteps = 7;
  unsigned step_ = 0;
};

}  // namespace velmora::core
