// Which futex waits are turns of a lock that running threads hand around.
//
// A thread waiting for such a lock (the interpreter lock first of all) uses
// no processor time and sleeps in a futex, exactly as a blocked thread does,
// yet standing in for it only adds a waiter (BLOCKING.md, "Why CPU-bound work
// is not over-subscribed"). The core cannot know those locks; a layer above it
// that can (the module, which learns where the interpreter lock's waiters
// sleep) teaches it their futex words here. Until taught, no futex wait can be
// told apart from a turn of such a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::core {

// The futex words in [begin, end).
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

enum class FutexWait : std::uint8_t {
  lock_handover,  // a turn of a handed-around lock: never a blocked wait
  other,          // any other futex wait: blocked, as a sleep is
  unknown,        // nothing was taught: the cautious rule
};

// From now on, futex waits on words in `ranges` are lock hand-overs and every
// other futex wait is `other`. An empty list says that no such lock exists
// (an interpreter without one). Process-wide; may be called again.
void set_lock_handover_waits(std::vector<AddressRange> ranges);
// Back to knowing nothing: every futex wait is `unknown`.
void forget_lock_handover_waits();

FutexWait classify_futex_wait(std::uintptr_t word);
// What was taught, if anything.
std::optional<std::vector<AddressRange>> lock_handover_waits();

}  // namespace velmora::core
