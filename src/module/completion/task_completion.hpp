// TaskCompletion: the record a task handle shares with the jobs working for it.
//
// A job stores its outcome (under the outcome's own ByteLock), then finishes
// its units of work; the job that brings `remaining_` to zero fires the
// callbacks. A single task has one unit, a batch one unit per input, so one
// counter serves as the "done" flag of single tasks and the "remaining" count
// of batches.
//
//   incomplete (remaining > 0) --last finish()--> complete (remaining == 0)
//
// Claims: the record holds the claim on the body of each of its jobs
// (core/task_job.hpp), so a waiter can run the jobs nobody has started
// (run_one_unstarted) and, once the pool has stopped, withdraw them
// (abandon_if_pool_stopped): their units are finished unrun and the record,
// complete once its running jobs are, reads as abandoned (RuntimeError).
//
// Lock rules: `callbacks_mutex_` and an outcome mutex are never held together;
// no callback is called and no Python reference is dropped under either; a
// worker takes the interpreter only after releasing `callbacks_mutex_`.
//
// Exactly-once callbacks: finish() makes `remaining_` zero (release) BEFORE it
// takes `callbacks_mutex_`; add_done_callback() reads `remaining_` only while
// holding that mutex. Whichever side takes the mutex second sees the other's
// effect: either the adder sees "complete" and calls the callback itself, or
// the finisher finds the adapter in the list. The list is moved out whole by
// the one side that fires it, so nothing is called twice.
//
// Native listeners (completion_listener.hpp) follow the same protocol under
// the same mutex: add_listener() refuses once the task is complete, and
// finish() moves the listeners out with the callbacks and tells them before it
// attaches to the interpreter, so a blocked waiter wakes at once. Any path
// that completes a record goes through finish(): storing an outcome (an
// error, say) and calling finish() is all it takes to wake every waiter.
//
// Inherited through fork (fork_inheritance.hpp): a record born in an earlier
// fork generation is settled by the first thread of the child that looks at
// it, before anything of it is used: that thread claims it by swapping
// `born_in_` to kSettling, resets its locks, completes it with the fork error
// if it was incomplete, and publishes the current generation (release); other
// threads wait for that store (acquire). Jobs never touch inherited records:
// the parent's jobs never run in the child. A record with a listener that may
// live in the child (a blocking waiter) is on the fork list and settled in the
// child's after-fork hook, which tells the listeners whose threads survived
// (the forking thread's, or a watch nobody is waiting in) and forgets the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/object.hpp"
#include "core/job.hpp"
#include "core/task_job.hpp"
#include "core/sync/byte_lock.hpp"
#include "module/completion/completion_listener.hpp"
#include "module/fork_inheritance.hpp"

namespace velmora::module {

class TaskCompletion : public core::RefCounted, public core::InJobMemory, protected ForkListed {
 public:
  // One atomic read when complete; acquire pairs with the release in
  // finish(), so a caller that sees "complete" also sees every stored
  // outcome. An incomplete record inherited through fork is settled here
  // (and is complete from then on); callers are attached.
  bool is_complete() noexcept {
    if (remaining_.load(std::memory_order_acquire) == 0) return true;
    if (born_in_.load(std::memory_order_relaxed) == fork_generation()) return false;
    settle(/*in_fork_hook=*/false);
    return true;
  }

  // Worker side, after the job stored its outcome: counts `units` as done and,
  // in the job that completes the task, fires the callbacks (attaching to the
  // interpreter only if there are any). A refusal to attach propagates as a
  // panic; the callbacks moved out for firing are then dropped uncalled.
  void finish(std::uint64_t units);

  // The spawner, before the handle exists: the claim on the body of one of
  // the task's jobs, which completes `units` units of the record.
  void add_claim(core::Ref<core::TaskClaim> claim, std::uint64_t units);

  // Runs the body of the first of the task's jobs that has not started, on
  // the calling thread (a waiter doing its own work). It runs as it would on
  // a pool thread: detached, in a context of its own, so it neither sees nor
  // changes the caller's contextvars. True when it ran one. Never runs the
  // body of a record inherited through fork. Attached.
  bool run_one_unstarted();

  // Once the pool has stopped, the jobs of this task that have not started
  // will never run: their bodies are withdrawn (so nobody runs them later),
  // their units finished, and the task completes as abandoned once its
  // running jobs are done. Nothing is withdrawn while the pool runs, or when
  // the task was spawned by a registered thread (it runs its own queue by
  // hand after shutdown). Returns whether the task is abandoned. Attached.
  bool abandon_if_pool_stopped();
  // Whether some job of the task was withdrawn after shutdown: waits raise
  // RuntimeError, as result() does.
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

  // Python side (attached): registers `adapter`, or calls it now on this
  // thread when the task is already complete. Errors raised by callbacks go
  // to sys.unraisablehook (done_callback.hpp).
  void add_done_callback(py::Object adapter);

  // Registers `listener` to be told with `tag` when the task completes.
  // Returns false, registering nothing, when it is complete already.
  bool add_listener(core::Ref<CompletionListener> listener, std::size_t tag);
  // Forgets every registration of `listener` that has not been told yet (a
  // waiter that stops waiting). One being told concurrently is unaffected.
  void remove_listener(const CompletionListener* listener) noexcept;

  // The handle's result(): a new reference to the outcome, or throws
  // py::PythonError (the stored exception, RuntimeError while incomplete, or
  // the fork error of a record that the child inherited incomplete).
  py::Object result();

  // Attached, complete only: the exception result() raises, or an empty
  // Object when it returns a value. Builds no result.
  py::Object error();

  // Garbage collection through the handle (attached, by the collector). Only
  // a complete task's outcome is visited or cleared: its jobs no longer write
  // it. Nothing else is visited: until completion the jobs own the record's
  // references, and the pending callbacks may be in the completing job's
  // hands at any moment. A cleared outcome reads as None.
  int traverse_outcome(visitproc visit, void* arg) const noexcept {
    return completed() ? visit_outcome(visit, arg) : 0;
  }
  void clear_outcome() noexcept {
    if (completed()) drop_outcome();
  }

 protected:
  explicit TaskCompletion(std::uint64_t units) noexcept : remaining_(units), born_in_(fork_generation()) {}

  // The class-specific parts of result() and error().
  virtual py::Object read_outcome() = 0;
  virtual py::Object read_error() = 0;
  // Makes the outcome's locks free in a forked child (see byte_lock.hpp).
  virtual void reset_outcome_locks_after_fork() noexcept = 0;

  // Each Python reference of the stored outcome once; complete tasks only.
  virtual int visit_outcome(visitproc visit, void* arg) const noexcept = 0;
  // Releases the outcome's Python references; complete tasks only.
  virtual void drop_outcome() noexcept = 0;

 private:
  // Complete, without settling an inherited record (the collector's view).
  bool completed() const noexcept { return remaining_.load(std::memory_order_acquire) == 0; }

  struct Registration {
    core::Ref<CompletionListener> listener;
    std::size_t tag;
  };

  void tell_listeners(std::vector<Registration> listeners) noexcept;

  static constexpr std::uint32_t kSettling = UINT32_MAX;

  void settle_if_inherited() noexcept {
    // acquire: pairs with the release that ends the settling, so what it
    // wrote (free locks, forked_away_) is seen here.
    if (born_in_.load(std::memory_order_acquire) != fork_generation()) settle(/*in_fork_hook=*/false);
  }
  // Settles a record inherited through fork (see the file comment). Only in
  // the after-fork hook are listeners asked whether they live in the child;
  // elsewhere they are forgotten.
  void settle(bool in_fork_hook) noexcept;
  void settle_inherited() noexcept override { settle(/*in_fork_hook=*/true); }
  void hold() noexcept override { retain(); }
  void drop() noexcept override { release(); }

  std::atomic<std::uint64_t> remaining_;
  std::atomic<std::uint32_t> born_in_;  // fork generation, or kSettling while being settled
  bool forked_away_ = false;            // written only while settling, before `born_in_` is published
  core::ByteLock callbacks_mutex_;
  std::vector<py::Object> callbacks_;       // guarded by callbacks_mutex_
  std::vector<Registration> listeners_;     // guarded by callbacks_mutex_
  struct Claim {
    core::Ref<core::TaskClaim> claim;
    std::uint64_t units;
  };
  std::vector<Claim> claims_;            // written by the spawner, before the handle exists
  bool spawned_by_registered_thread_ = false;  // idem
  // Set before the withdrawn units are finished; read by result() once the
  // task is complete, or by a waiter that then raises. Release/acquire: a
  // reader that sees it also sees the record complete or about to be.
  std::atomic<bool> abandoned_{false};
};

// Calls every adapter in order with no arguments, reporting what each raises
// through sys.unraisablehook, and releases each right after its call.
// Attached only.
void call_done_callbacks(std::vector<py::Object> adapters) noexcept;

}  // namespace velmora::module
