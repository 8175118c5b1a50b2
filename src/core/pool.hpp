// PoolShared: the state shared by every thread that takes part in the pool,
// and the registration through which a thread joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/injector.hpp"
#include "core/job.hpp"
#include "core/registry.hpp"
#include "core/runtime.hpp"
#include "core/sleep.hpp"

namespace velmora::core {

struct WorkerContext;

class PoolShared : public std::enable_shared_from_this<PoolShared> {
 public:
  PoolShared() = default;
  PoolShared(const PoolShared&) = delete;
  PoolShared& operator=(const PoolShared&) = delete;

  // Onto the calling thread's own queue if it takes part in this pool, else
  // onto the injector; then a sleeping worker is woken if nobody is already
  // searching (SLEEP.md). Never fails. A forsaken pool drops the job unrun.
  void submit(Ref<Job> job);
  // For a job that is about to return: submits `next`, to run after it. When
  // the job is one that a pool thread's scheduling loop runs, `next` is held
  // until the job has returned and then goes to the front of that thread's
  // own queue if it is empty, without waking anybody: the thread's next step
  // takes it (SLEEP.md, "A job's successor"). Otherwise, and for a second
  // successor, the same as submit. Until the job returns nobody else can
  // take `next`, so the caller must return soon.
  void submit_successor(const Job& running, Ref<Job> next);
  // Number of registry entries (pool threads and registered threads).
  std::uint64_t live_worker_count() const;
  // Joins the calling thread to the pool: a new worker id, a fresh local queue
  // in the thread's slot (jobs of a queue it replaces go to the injector) and a
  // registry entry. The returned registration deregisters when destroyed.
  std::unique_ptr<WorkerRegistration> register_worker_thread(WorkerKind kind);
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }

  // Clears `running` for ever; threads notice at the top of their next pass.
  void stop() noexcept { running_.store(false, std::memory_order_release); }
  // In a forked child, the pool its parent left behind. None of its threads
  // survived the fork and any of them may have stopped half-way through a
  // queue operation or a critical section, so from now on nothing in this
  // process touches its queues or its registry: submissions are dropped,
  // registrations neither run jobs nor deregister. Set only while the child
  // is single-threaded (inside fork), hence relaxed.
  void forsake() noexcept {
    forsaken_.store(true, std::memory_order_relaxed);
    running_.store(false, std::memory_order_relaxed);
  }
  bool forsaken() const noexcept { return forsaken_.load(std::memory_order_relaxed); }
  Injector& injector() noexcept { return injector_; }
  WorkerRegistry& registry() noexcept { return registry_; }
  const WorkerRegistry& registry() const noexcept { return registry_; }
  Sleep& sleep() noexcept { return sleep_; }
  const Sleep& sleep() const noexcept { return sleep_; }

 private:
  Injector injector_;       // its head and tail sit on their own cache lines
  WorkerRegistry registry_;  // each of its lock groups sits on its own cache lines
  Sleep sleep_;              // its counters and its list sit on their own cache lines
  alignas(64) std::atomic<bool> running_{true};
  std::atomic<bool> forsaken_{false};  // read-mostly, beside running_
};

class WorkerRegistration {
 public:
  explicit WorkerRegistration(std::shared_ptr<WorkerContext> context) noexcept;
  WorkerRegistration(const WorkerRegistration&) = delete;
  WorkerRegistration& operator=(const WorkerRegistration&) = delete;
  // Deregisters exactly once: the registry entry goes; if the calling thread's
  // slot holds this registration's queue, its jobs move to the injector; then
  // one idle worker is woken. Release it on the registering thread: elsewhere
  // that thread's slot keeps the queue, which no thief can reach any more.
  ~WorkerRegistration();

  std::uint64_t worker_id() const noexcept;
  WorkerKind kind() const noexcept;
  // find_job once and run it on this thread; false when nothing was found.
  // A panic escaping the job propagates; the registration stays registered.
  bool run_one();
  // Repeats run_one until find_job finds nothing.
  void run_until_idle();

  WorkerContext& context() const noexcept { return *context_; }

 private:
  std::shared_ptr<WorkerContext> context_;
};

// For a thread that waits for something while taking part in the pool (a
// pool thread inside a job, or a registered thread): finds one job (own queue,
// injector, siblings) and runs it. Returns false at once on a thread that takes
// no part in the pool or when nothing was found.
bool help_run_one_job();
// Whether the calling thread currently holds a local queue of a pool that
// can still run it (one that was not left behind by a fork).
bool current_thread_takes_part() noexcept;

}  // namespace velmora::core
