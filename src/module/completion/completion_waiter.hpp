// Blocking waits for task completion from synchronous code.
//
// A CompletionWaiter is registered as a listener on one or more completion
// records, each under its own tag. The completing thread records the tag and
// unparks the waiter: without the interpreter, and the waiter wakes at once.
//
// The waiting thread sleeps detached, in slices: after each it re-attaches to
// run the signal handlers (on the main thread of the main interpreter, the
// only one that runs them: Ctrl-C then raises KeyboardInterrupt out of the
// wait) and to see whether the pool has stopped with nobody left to finish
// the work, which ends the wait with RuntimeError. A waiter never runs a job
// it does not wait for: on a pool thread the sleep is a known blocking region
// (core/BLOCKING.md), so a stand-in runs the pool's other work meanwhile.
// Before it sleeps, a waiter that may (wait_may_run_inline) runs the awaited
// task itself if its job has not started (TaskCompletion::run_if_unstarted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "binding/object.hpp"
#include "core/parker.hpp"
#include "core/sync/byte_lock.hpp"
#include "module/completion/completion_listener.hpp"

namespace velmora::module {

using WaitClock = std::chrono::steady_clock;
using WaitDeadline = std::optional<WaitClock::time_point>;  // none: no limit

class CompletionWaiter final : public CompletionListener {
 public:
  // `registrations`: how many tags it may be told at most (one per
  // registration), so that telling never allocates.
  explicit CompletionWaiter(std::size_t registrations) : CompletionListener(/*may_live_in_child=*/true) {
    told_.reserve(registrations);
  }

  void completed(std::size_t tag) noexcept override;
  // In a forked child's after-fork hook: whether no thread was waiting in
  // wait() at the fork, or only the forking one, which lives on in the child
  // (a watch kept between waits, a wait that forked from a signal handler).
  // Then the lock that a completing thread of the parent may have held is
  // made free.
  bool lives_in_child() noexcept override;

  // The tags told since the last call, in the order they were told.
  std::vector<std::size_t> take_told();

  // Attached: waits detached until a tag has been told (true) or the
  // deadline passes (false). Runs signal handlers on the main thread; a
  // handler's exception is thrown as PythonError, and so is RuntimeError once
  // the pool has stopped with nobody left to run what is waited for. One
  // thread at a time.
  bool wait(WaitDeadline deadline);

 private:
  bool was_told() noexcept;
  // Detached: sleeps until told or `until`.
  bool sleep_until_told(WaitDeadline until);

  core::Parker parker_;  // parked on by the waiting thread only
  core::ByteLock told_mutex_;
  std::vector<std::size_t> told_;  // guarded by told_mutex_; capacity reserved
  // The thread inside wait(), as a per-thread address, or null. Written by
  // that thread only; read in a forked child, where it is a snapshot.
  std::atomic<const void*> waiting_thread_{nullptr};
};

// Whether a wait with `deadline` may run an awaited task that has not started
// on the calling thread: only without a deadline (running it could overrun
// one), on a thread that takes part in the pool (its queue may hold the
// task), and not on a thread that runs signal handlers (Ctrl-C must reach
// the wait, not become the task's outcome). Attached.
bool wait_may_run_inline(WaitDeadline deadline);

// The deadline of a `timeout` argument in seconds: None is no limit, a
// negative value is now, a huge one no limit. TypeError (with the parameter
// note) for a non-number, ValueError for NaN.
WaitDeadline deadline_from_timeout(py::Handle timeout);

}  // namespace velmora::module
