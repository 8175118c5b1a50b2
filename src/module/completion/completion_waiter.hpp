// Blocking waits for task completion from synchronous code.
//
// A CompletionWaiter is registered as a listener on one or more completion
// records, each under its own tag. The completing thread records the tag and
// unparks the waiter: without the interpreter, and the waiter wakes at once.
//
// The waiting thread sleeps detached, in slices: after each it re-attaches to
// run the signal handlers (on the main thread of the main interpreter, the
// only one that runs them: Ctrl-C then raises KeyboardInterrupt out of the
// wait) and to see whether the pool has stopped: the awaited jobs that have
// not started are then withdrawn, and the wait ends with RuntimeError.
//
// Own work: a waiter never runs a job it does not wait for. On a pool or
// registered thread (not the main thread, where Ctrl-C must reach the wait)
// it runs the awaited jobs that nobody has started, one after another
// (wait_doing_own_work): the chunks of a batch, the task itself. So a task
// that waits for work it spawned always gets it done, even when every thread
// the cap allows is blocked in such a wait: fork-join nests only along its
// own tree. A wait with a deadline keeps it: it leaves the work to the pool,
// and runs an unstarted job itself only while the pool is at its thread cap
// with no spare, when no thread could be added to run it (the wait then
// returns when that job returns). Between jobs, and while they run
// elsewhere, the sleep is a known blocking region (core/BLOCKING.md): a
// stand-in runs the pool's other work meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "binding/object.hpp"
#include "core/parker.hpp"
#include "core/sync/byte_lock.hpp"
#include "module/completion/completion_listener.hpp"
#include "module/completion/task_completion.hpp"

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
  // the pool has stopped and some job of `awaited` was withdrawn unstarted
  // (or nobody is left to run them). One thread at a time.
  bool wait(WaitDeadline deadline, std::span<const core::Ref<TaskCompletion>> awaited);

  bool was_told() noexcept;

 private:
  // Detached: sleeps until told or `until`.
  bool sleep_until_told(WaitDeadline until);

  core::Parker parker_;  // parked on by the waiting thread only
  core::ByteLock told_mutex_;
  std::vector<std::size_t> told_;  // guarded by told_mutex_; capacity reserved
  // The thread inside wait(), as a per-thread address, or null. Written by
  // that thread only; read in a forked child, where it is a snapshot.
  std::atomic<const void*> waiting_thread_{nullptr};
};

// Whether a wait on the calling thread may run awaited jobs that have not
// started: on a thread that takes part in the pool (its queue may hold
// them), and not on a thread that runs signal handlers (Ctrl-C must reach
// the wait, not become a task's outcome). Attached.
bool wait_may_run_own_work();

// Waits as `waiter.wait` does, running meanwhile the unstarted jobs of
// `awaited` when it may (see the file comment). `first_unstarted` is the
// caller's cursor across calls: records before it have no unstarted job left
// (claims are only ever taken). Throws RuntimeError if some awaited job was
// withdrawn after shutdown, also when the wait itself was told. Attached.
bool wait_doing_own_work(CompletionWaiter& waiter, std::span<const core::Ref<TaskCompletion>> awaited,
                         std::size_t& first_unstarted, WaitDeadline deadline);

// The deadline of a `timeout` argument in seconds: None is no limit, a
// negative value is now, a huge one no limit. TypeError (with the parameter
// note) for a non-number, ValueError for NaN.
WaitDeadline deadline_from_timeout(py::Handle timeout);

}  // namespace velmora::module
