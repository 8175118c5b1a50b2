// PoolShared: the state shared by every thread that takes part in the pool.
#pragma once

#include <cstdint>
#include <memory>

#include "core/job.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

class PoolShared {
 public:
  // Onto the calling thread's own queue if it takes part in the pool (nobody
  // is woken), else onto the injector followed by wake_one(). Never fails.
  void submit(Ref<Job> job);
  // Number of registry entries (pool threads and registered threads).
  std::uint64_t live_worker_count() const;
  // Joins the calling thread to the pool (Part of the public contract used by
  // register_worker). The returned registration deregisters when destroyed.
  std::unique_ptr<WorkerRegistration> register_worker_thread(WorkerKind kind);
  bool running() const noexcept;
};

class WorkerRegistration {
 public:
  ~WorkerRegistration();  // runs deregister_worker exactly once
  std::uint64_t worker_id() const noexcept;
  WorkerKind kind() const noexcept;
  // find_job once and run it on this thread; false when nothing was found.
  // A panic escaping the job propagates; the registration stays registered.
  bool run_one();
  // Repeats run_one until find_job finds nothing.
  void run_until_idle();
};

// For a thread that waits for something while taking part in the pool (a
// pool thread inside a job, or a registered thread): finds one job (own queue,
// injector, siblings) and runs it. Returns false at once on a thread that takes
// no part in the pool or when nothing was found.
bool help_run_one_job();
// Whether the calling thread currently holds a local queue.
bool current_thread_takes_part() noexcept;

}  // namespace velmora::core
