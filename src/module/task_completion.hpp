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
// Inherited through fork (fork_inheritance.hpp): a record born in an earlier
// fork generation is settled by the first thread of the child that looks at
// it, before anything of it is used: that thread claims it by swapping
// `born_in_` to kSettling, resets its locks, completes it with the fork error
// if it was incomplete, and publishes the current generation (release); other
// threads wait for that store (acquire). Jobs never touch inherited records:
// the parent's jobs never run in the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/object.hpp"
#include "core/job.hpp"
#include "module/byte_lock.hpp"
#include "module/fork_inheritance.hpp"

namespace velmora::module {

class TaskCompletion : public core::RefCounted, protected ForkListed {
 public:
  // One atomic read when complete; acquire pairs with the release in
  // finish(), so a caller that sees "complete" also sees every stored
  // outcome. An incomplete record inherited through fork is settled here
  // (and is complete from then on); callers are attached.
  bool is_complete() noexcept {
    if (remaining_.load(std::memory_order_acquire) == 0) return true;
    if (born_in_.load(std::memory_order_relaxed) == fork_generation()) return false;
    settle_inherited();
    return true;
  }

  // Worker side, after the job stored its outcome: counts `units` as done and,
  // in the job that completes the task, fires the callbacks (attaching to the
  // interpreter only if there are any). A refusal to attach propagates as a
  // panic; the callbacks moved out for firing are then dropped uncalled.
  void finish(std::uint64_t units);

  // Python side (attached): registers `adapter`, or calls it now on this
  // thread when the task is already complete. Errors raised by callbacks are
  // printed and swallowed.
  void add_done_callback(py::Object adapter);

  // The handle's result(): a new reference to the outcome, or throws
  // py::PythonError (the stored exception, RuntimeError while incomplete, or
  // the fork error of a record that the child inherited incomplete).
  py::Object result();

 protected:
  explicit TaskCompletion(std::uint64_t units) noexcept : remaining_(units), born_in_(fork_generation()) {}

  // The class-specific part of result().
  virtual py::Object read_outcome() = 0;
  // Makes the outcome's locks free in a forked child (see byte_lock.hpp).
  virtual void reset_outcome_locks_after_fork() noexcept = 0;

 private:
  static constexpr std::uint32_t kSettling = UINT32_MAX;

  std::vector<py::Object> take_callbacks();
  void settle_if_inherited() noexcept {
    // acquire: pairs with the release that ends the settling, so what it
    // wrote (free locks, forked_away_) is seen here.
    if (born_in_.load(std::memory_order_acquire) != fork_generation()) settle_inherited();
  }
  void settle_inherited() noexcept override;
  void hold() noexcept override { retain(); }
  void drop() noexcept override { release(); }

  std::atomic<std::uint64_t> remaining_;
  std::atomic<std::uint32_t> born_in_;  // fork generation, or kSettling while being settled
  bool forked_away_ = false;            // written only while settling, before `born_in_` is published
  ByteLock callbacks_mutex_;
  std::vector<py::Object> callbacks_;  // guarded by callbacks_mutex_
};

// Calls every adapter in order with no arguments, printing and swallowing
// what each raises, and releases each right after its call. Attached only.
void call_done_callbacks(std::vector<py::Object> adapters) noexcept;

}  // namespace velmora::module
