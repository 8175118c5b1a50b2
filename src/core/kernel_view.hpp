// The kernel's view of this process's threads, read from /proc: what a
// thread that uses no processor time is doing. Where /proc cannot tell (not
// Linux, or not mounted), the answers are the cautious ones.
#pragma once

#include <cstdint>

namespace velmora::core {

// What the kernel says a stalled thread is doing.
enum class KernelView : std::uint8_t {
  // Running or ready to run: a thread kept off a processor by a busy machine
  // uses no processor time either, and is not blocked.
  runs,
  // Asleep (S) in a system call other than a futex wait: for a timer, a
  // socket, a pipe or a poll. Locks and conditions (the interpreter lock among
  // them) wait in futexes, so this is no turn of a lock that running threads
  // hand around.
  waits_in_a_call,
  // Asleep (S) in a futex wait on one word (a lock, a condition, an event;
  // perhaps the interpreter lock): ThreadWait::futex_word says which.
  waits_in_a_futex,
  // In an uninterruptible wait (D: mostly the kernel's own locks, and disk),
  // in a futex wait on several words, or where the kernel cannot say for what
  // (or the thread is stopped).
  waits_unknown,
};

struct ThreadWait {
  KernelView view = KernelView::waits_unknown;
  std::uintptr_t futex_word = 0;  // the address waited on, for waits_in_a_futex
};

// What the kernel says of thread `tid` (the kernel's id, as gettid returns)
// of this process. 0, or a thread /proc does not show: waits_unknown.
ThreadWait kernel_view(int tid) noexcept;

// Whether a thread of this process other than the caller is running or ready
// to run: someone may hold a lock that stalled threads wait their turn for.
// Where it cannot be told, true.
bool another_thread_runs() noexcept;

}  // namespace velmora::core
