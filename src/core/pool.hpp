// PoolShared: the state shared by every thread that takes part in the pool,
// and the registration through which a thread joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/blocking.hpp"
#include "core/injector.hpp"
#include "core/job.hpp"
#include "core/registry.hpp"
#include "core/runtime.hpp"
#include "core/sleep.hpp"

namespace velmora::core {

struct WorkerContext;

class PoolShared : public std::enable_shared_from_this<PoolShared> {
 public:
  // A pool of `workers` places (blocking.hpp) and at most `thread_cap` threads.
  PoolShared(std::uint64_t workers, std::uint64_t thread_cap);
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
  // How many jobs wait in the queues, as far as a look without taking
  // anything can tell.
  std::uint64_t approximate_queued_jobs();
  // Whether any queue holds a job, as far as such a look can tell.
  bool some_queue_has_jobs();
  // Some job waits and no pool thread is asleep or searching: nobody will take
  // it until a running thread finishes its job.
  bool work_waits_unattended() { return sleep_.nobody_asleep_or_searching() && some_queue_has_jobs(); }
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
  Blocking& blocking() noexcept { return blocking_; }
  const Blocking& blocking() const noexcept { return blocking_; }

 private:
  Injector injector_;       // its head and tail sit on their own cache lines
  WorkerRegistry registry_;  // each of its lock groups sits on its own cache lines
  Sleep sleep_;              // its counters and its list sit on their own cache lines
  Blocking blocking_;        // its submit-path flag sits on its own cache line
  alignas(64) std::atomic<bool> running_{true};
  std::atomic<bool> forsaken_{false};  // read-mostly, beside running_
};

// A snapshot of the pool for users and tests: each figure is read on its own
// (relaxed), so together they are only approximately simultaneous.
struct PoolStats {
  std::uint64_t workers = 0;        // places: threads that may run work at once
  std::uint64_t threads = 0;        // pool threads alive: workers, stand-ins and spares
  std::uint64_t spares = 0;         // stand-ins parked without a place
  std::uint64_t blocked = 0;        // threads blocked in a region, their place given up
  std::uint64_t queued = 0;         // jobs waiting in the queues (approximate)
  std::uint64_t peak_running = 0;   // the most places ever held at once
  std::uint64_t jobs_run = 0;
  std::uint64_t steals = 0;
  std::uint64_t sleeps = 0;
  std::uint64_t wakes = 0;
  std::uint64_t stand_ins_started = 0;
};
PoolStats collect_stats(PoolShared& shared);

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

// Runs the oldest job of the calling thread's own local queue: work it queued
// itself (or that jobs it ran queued). False when that queue is empty or the
// thread holds none. For a registered thread whose pool has stopped.
bool run_own_queued_job();
// Whether the calling thread currently holds a local queue of a pool that
// can still run it (one that was not left behind by a fork).
bool current_thread_takes_part() noexcept;

}  // namespace velmora::core
