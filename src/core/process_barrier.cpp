#include "core/process_barrier.hpp"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::core {

#if defined(__linux__)
namespace {

long membarrier(int command) noexcept { return syscall(SYS_membarrier, command, 0u, 0); }

// The expedited private command interrupts only the processors that are
// running a thread of this process at the moment (a thread that is not
// running passes a barrier when it is switched in); it must be registered
// for once per process before use.
bool register_expedited() noexcept { return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0; }

}  // namespace

bool process_barrier_available() noexcept {
  static const bool available = register_expedited();
  return available;
}

bool process_barrier() noexcept {
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  // A process made by fork may not carry the registration over: register
  // again and retry once.
  return errno == EPERM && register_expedited() && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
}

#else

bool process_barrier_available() noexcept { return false; }
bool process_barrier() noexcept { return false; }

#endif

}  // namespace velmora::core
