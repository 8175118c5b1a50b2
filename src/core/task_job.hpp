// TaskJob: the job through which every task body runs, inside a panic boundary.
#pragma once

#include <atomic>
#include <memory>

#include "core/job.hpp"
#include "core/job_memory.hpp"

namespace velmora::core {

class PoolShared;

// A run-once body. It reports nothing back: what a caller can observe goes
// through the body's own completion record. Bodies live in the job memory:
// the spawning thread makes them and a pool thread frees them.
class TaskBody : public InJobMemory {
 public:
  virtual ~TaskBody() = default;
  virtual void run() = 0;
};

// The right to run one task's body, shared by its job and by whoever waits for
// the task. The job, or a waiter that claims the body before the job starts,
// runs it; the other finds nothing. So a thread that waits for a task that
// has not started may run it on its own stack, and nothing else: fork-join
// waits then nest only along their own tree.
class TaskClaim final : public RefCounted, public InJobMemory {
 public:
  explicit TaskClaim(std::unique_ptr<TaskBody> body) noexcept : body_(body.release()) {}
  // The exchange's acquire half pairs with the release half of the one that
  // published the body (the constructor's store is published by the submit).
  std::unique_ptr<TaskBody> take() noexcept {
    return std::unique_ptr<TaskBody>(body_.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  ~TaskClaim() override { delete body_.load(std::memory_order_relaxed); }
  std::atomic<TaskBody*> body_;
};

// Wraps the body in a job and submits it; returns the claim on its body.
// Never fails. A Panic or any other exception escaping the body is contained
// (the panic report has already been written) and the thread carries on. A
// job destroyed unrun (a pool left behind by a fork) destroys the body unrun.
Ref<TaskClaim> spawn_task(PoolShared& shared, std::unique_ptr<TaskBody> body);
// Runs a body taken from a claim inside the same boundary as its job would.
void run_task_body(std::unique_ptr<TaskBody> body) noexcept;

}  // namespace velmora::core
