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
// Lock order: the interpreter, then the coroutine lock, then the resume lock
// (alone, briefly) or the callback lock (alone, briefly). A step attached to
// the interpreter never blocks on the coroutine lock while attached: a second
// step of the same task can be queued while the first still runs (an awaited
// object that calls its callback at once), and on the interpreter with a
// global lock the first step needs that lock to finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "binding/object.hpp"
#include "core/job.hpp"
#include "core/sync/byte_lock.hpp"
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

class CoroutineTask final : public core::Job, protected ForkListed {
 public:
  // Gets or starts the pool, builds the task and submits its first step.
  // `flag` null: a private flag that is never set. Reports no error.
  static void spawn(py::Object coroutine, py::Object done_callback, CancellationFlagRef flag);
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
                py::Object done_callback, core::Ref<StepDriver> driver);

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
  core::ByteLock coroutine_lock_;
  py::Object coroutine_;  // guarded by coroutine_lock_; empty once ended
  core::ByteLock callback_lock_;
  py::Object done_callback_;  // guarded by callback_lock_; taken out when called
  core::ByteLock resume_lock_;
  ResumeValue resume_;  // guarded by resume_lock_
};

}  // namespace velmora::module
