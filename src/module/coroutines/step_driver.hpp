// StepDriver: a thread that runs a coroutine task's steps itself instead of
// queueing them on the pool (run_level1 on a pool or registered thread).
//
// A step that falls due is handed to the driver, which runs it on its own
// stack: the coroutine's work is the driver's own, so it gets done even when
// every thread the cap allows is blocked in such a wait. The driver holds the
// due step's reference as a queue would (nothing else keeps a parked task
// alive), and the record the coroutine awaits, whose unstarted jobs it may
// run while the coroutine is parked on it. Once the driver has left (its
// wait ended by an error), steps go to the pool as they would without it.
#pragma once

#include <mutex>
#include <utility>

#include "core/job.hpp"
#include "core/parker.hpp"
#include "core/sync/byte_lock.hpp"
#include "module/completion/task_completion.hpp"

namespace velmora::module {

class StepDriver final : public core::RefCounted {
 public:
  // Any thread: `step` is due. Gives it back when the driver has left: the
  // caller then submits it to the pool. At most one step is due at a time
  // (the task submits its next step only from its current one, or from the
  // one completion it is parked on).
  core::Ref<core::Job> hand_step(core::Ref<core::Job> step) {
    {
      std::lock_guard lock(lock_);
      if (left_) return step;
      due_ = std::move(step);
    }
    // The unpark's release pairs with the park's acquire; `due_` itself is
    // published by the lock.
    parker_.unpark();
    return {};
  }

  // A step of the task, parked on `awaited` until it completes.
  void set_awaited(core::Ref<TaskCompletion> awaited) {
    std::lock_guard lock(lock_);
    if (!left_) awaited_ = std::move(awaited);
  }

  // The driver: the due step, if any; taking it ends the previous park.
  core::Ref<core::Job> take_step() {
    core::Ref<TaskCompletion> resumed;  // released outside the lock
    std::lock_guard lock(lock_);
    if (due_) resumed = std::exchange(awaited_, {});
    return std::exchange(due_, {});
  }
  // The driver: the record the coroutine is parked on, or null.
  core::Ref<TaskCompletion> awaited() {
    std::lock_guard lock(lock_);
    return awaited_;
  }
  // The driver, detached: sleeps until a step is due or `until`.
  void sleep_until(core::Parker::Clock::time_point until) {
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (due_) return;
      }
      if (core::Parker::Clock::now() >= until) return;
      parker_.park_until(until);
    }
  }
  // The driver stops driving: the due step, if any, which the caller submits.
  core::Ref<core::Job> leave() {
    core::Ref<TaskCompletion> awaited;  // released outside the lock
    std::lock_guard lock(lock_);
    left_ = true;
    awaited = std::exchange(awaited_, {});
    return std::exchange(due_, {});
  }

 private:
  core::ByteLock lock_;
  core::Ref<core::Job> due_;            // guarded by lock_
  core::Ref<TaskCompletion> awaited_;   // guarded by lock_
  bool left_ = false;                   // guarded by lock_
  core::Parker parker_;                 // parked on by the driver only
};

}  // namespace velmora::module
