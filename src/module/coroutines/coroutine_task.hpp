// CoroutineTask: one Python coroutine driven step by step on the pool (the
// Level 1 executor). The record is also the Job: `run` is one coroutine step.
//
// Task states (the coroutine lock serialises every step):
//
//   queued --run--> running --bare yield (None)------------> queued
//                           --waits (ResumeCallback held)---> waiting --callback--> queued
//                           --awaits a task handle----------> parked --completion-> queued
//                           --returns/raises/cancel/panic---> ended
//
// A queued step waits in the pool's queues, or with the task's StepDriver
// when a thread drives the task itself (step_driver.hpp): every step then
// runs on that thread, until it leaves and hands the due step to the pool.
//
// "ended" is an empty coroutine slot: a step that still arrives later (a
// ResumeCallback called late or more than once) finds the slot empty and does
// nothing, so the coroutine never runs again and the done callback, taken out
// of its slot when called, runs at most once.
//
// References: the runtime (or the driver) holds one per queued step; each ResumeCallback
// holds one until it is called (it fires once) or collected. A waiting task
// that only its own ResumeCallback holds is garbage when that callback is:
// the collector sees through it to the coroutine, so a coroutine parked on
// an object that only its own frame references is collected (it never ends,
// and its done callback is never called). The record may die on a
// detached worker; its Python references then go to the deferred pool.
//
// Every task is on the fork list (fork_inheritance.hpp) for its whole life:
// in a forked child a task that had not ended ends at once, its done callback
// receiving the fork error, and its coroutine is never resumed there.
//
// Taking steps back: a task run by run_level1 for a thread that only waits
// (the main thread, a plain thread) counts its queued steps in StepClaims,
// shared with that waiter. Once the pool has stopped, the waiter takes the
// queued steps back, and the pool thread that pops one later finds nothing
// to run (see StepClaims).
//
// Lock order: the interpreter, then the coroutine lock, then the resume lock
// (alone, briefly) or the callback lock (alone, briefly). A step attached to
// the interpreter never blocks on the coroutine lock while attached: a second
// step of the same task can be queued while the first still runs (an awaited
// object that calls its callback at once), and on the interpreter with a
// global lock the first step needs that lock to finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "binding/object.hpp"
#include "core/job.hpp"
#include "core/sync/byte_lock.hpp"
#include "core/pool.hpp"
#include "core/worker.hpp"
#include "module/cancellation_token.hpp"
#include "module/completion/task_completion.hpp"
#include "module/coroutines/step_driver.hpp"
#include "module/fork_inheritance.hpp"

namespace velmora::core {
class PoolShared;
}

namespace velmora::module {

// What the next step sends into the coroutine.
struct ResumeValue {
  enum class Kind : std::uint8_t { value = 0, exception = 1, none = 2 };
  Kind kind = Kind::none;
  py::Object object;  // present for `value` and `exception`
};

// The claims on a task's queued steps, shared by the task and the thread
// that waits for it. Every step is counted before it is queued and
// uncounted by the thread that starts it; a thread that waits outside the
// pool takes all the queued ones back at once after shutdown, and then
// knows that none of them ever runs: a step and a take-back race on one
// read-modify-write of `queued_`, and exactly one of them wins each count.
// The counts only say who may run a step; what a step reads is ordered by
// the task's own locks.
//
// A step queued by a registered thread (not a pool thread) lands on that
// thread's own queue, which it runs by hand after shutdown: it is counted
// apart, as kept, and while any kept count is queued nothing is taken back.
// A job cannot tell which submission it is, so a starting step takes a
// plain count first: a kept count left over by a mismatch only makes a
// take-back refuse, never take a step that a registered thread would run.
class StepClaims final : public core::RefCounted {
 public:
  // Before the step is handed on: the queue's push publishes the count
  // together with the job.
  void queue() noexcept {
    const bool kept = core::current_thread_takes_part() && !core::on_pool_thread();
    queued_.fetch_add(kept ? kKept : 1, std::memory_order_relaxed);
  }
  // The thread about to run a step: false when the step was taken back.
  bool start() noexcept {
    std::uint64_t seen = queued_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == 0) return false;
      const std::uint64_t count = (seen & (kKept - 1)) != 0 ? 1 : kKept;
      if (queued_.compare_exchange_weak(seen, seen - count, std::memory_order_acq_rel, std::memory_order_relaxed))
        return true;
    }
  }
  // The waiter, once the pool has stopped: takes every queued step back.
  // True when it took one: no thread runs that step, ever. False when none
  // is queued (one may be running, or the task waits to be resumed) or a
  // registered thread holds one.
  bool take_back() noexcept {
    std::uint64_t seen = queued_.load(std::memory_order_relaxed);
    do {
      if (seen == 0 || seen >= kKept) return false;
    } while (!queued_.compare_exchange_weak(seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed));
    return true;
  }

 private:
  static constexpr std::uint64_t kKept = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> queued_{0};  // plain counts below kKept, kept ones in multiples of it
};

class CoroutineTask final : public core::Job, protected ForkListed {
 public:
  // Gets or starts the pool, builds the task and submits its first step.
  // `flag` null: a private flag that is never set. `claims` non-null: the
  // task's steps are counted there (see StepClaims). Reports no error.
  static void spawn(py::Object coroutine, py::Object done_callback, CancellationFlagRef flag,
                    core::Ref<StepClaims> claims = {});
  // Builds the task with its steps handed to `driver` (step_driver.hpp),
  // which gets the first one at once. Reports no error.
  static void spawn_driven(py::Object coroutine, py::Object done_callback, core::Ref<StepDriver> driver);

  ~CoroutineTask() override { leave_fork_list(); }

  // One coroutine step; runs on a pool or registered thread.
  void run() override;

  // Stores what the next step sends in (replacing a pending value) and
  // submits that step. Called by ResumeCallback, attached.
  void resume_with(ResumeValue value);

  // Garbage collection through the ResumeCallback of a waiting task (called
  // attached, by the collector). Visits the coroutine, the done callback and
  // a pending resume value only when the caller holds the only reference to
  // the task: then no step is queued or running, none can start but through
  // that callback, and those references belong to it alone.
  int traverse_if_sole_owner(visitproc visit, void* arg) const noexcept;

 private:
  struct Ending;  // what the done callback receives
  class StepOnCompletion;  // a task record's listener that submits the next step

  CoroutineTask(CancellationFlagRef flag, std::shared_ptr<core::PoolShared> pool, py::Object coroutine,
                py::Object done_callback, core::Ref<StepDriver> driver, core::Ref<StepClaims> claims);

  // A reference to this task as its next step, counted in the claims if any.
  core::Ref<core::Job> next_step();

  // To the driver, if it still drives the task, else to the pool.
  void submit_step();
  // Resumes the coroutine once and acts on what it did; an Ending when the
  // task ends. Holds the coroutine lock; may throw core::Panic.
  std::optional<Ending> advance();
  // Submits the next step when `awaited` completes (at once if it has).
  void park_on(TaskCompletion& awaited);
  Ending cancel();
  void settle_inherited() noexcept override;
  void hold() noexcept override { retain(); }
  void drop() noexcept override { release(); }

  const CancellationFlagRef cancellation_;
  const std::shared_ptr<core::PoolShared> pool_;
  const core::Ref<StepDriver> driver_;  // null: the pool runs the steps
  const core::Ref<StepClaims> claims_;  // null: no step is ever taken back
  core::ByteLock coroutine_lock_;
  py::Object coroutine_;  // guarded by coroutine_lock_; empty once ended
  core::ByteLock callback_lock_;
  py::Object done_callback_;  // guarded by callback_lock_; taken out when called
  core::ByteLock resume_lock_;
  ResumeValue resume_;  // guarded by resume_lock_
};

}  // namespace velmora::module
