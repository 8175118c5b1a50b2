/*
 * Routes submitted jobs to a queue, wakes threads for them and answers questions about the pool's
 * load. A submission is pushed first and announced second, to Sleep and then to Blocking. The load
 * queries look at the injector and then at the registry's snapshot of stealers without taking a
 * job, so an answer may be stale once returned.
 */
#include "core/pool.hpp"

#include "core/local_worker.hpp"
#include "core/worker.hpp"

namespace velmora::core {

// The pool owns the body of its stand-ins (worker.hpp) and hands it to
// Blocking, which knows nothing of the scheduling loop.
PoolShared::PoolShared(std::uint64_t workers, std::uint64_t thread_cap)
    : blocking_(*this, workers, thread_cap, &run_stand_in_thread) {}

void PoolShared::submit(Ref<Job> job) {
  if (forsaken()) return;
  if (LocalQueue* queue = local_queue_of(*this)) {
    queue->push(std::move(job));
  } else {
    injector_.push(std::move(job));
  }
  // Must follow the push: a worker woken earlier could search, find nothing and go back to sleep
  // before the job arrives.
  sleep_.notify_new_work();
  // After notify_new_work, whose fence (without a process barrier) also
  // orders the push before this load.
  blocking_.work_arrived();
}

void PoolShared::submit_successor(const Job& running, Ref<Job> next) {
  // A false return must leave `next` intact, because it is submitted below. A forsaken pool skips
  // the hold and lets submit drop the job.
  if (!forsaken() && hold_successor(*this, running, next)) return;
  submit(std::move(next));
}

std::uint64_t PoolShared::approximate_queued_jobs() {
  std::uint64_t queued = injector_.approximate_len();
  const std::shared_ptr<const StealerSnapshot> snapshot = registry_.stealers();
  // The lengths are read one after another, so a job that moves between queues meanwhile can be
  // counted twice or missed.
  for (const StealerRef& victim : *snapshot) queued += victim.stealer.approximate_len();
  return queued;
}

bool PoolShared::some_queue_has_jobs() {
  if (!injector_.is_empty()) return true;
  const std::shared_ptr<const StealerSnapshot> snapshot = registry_.stealers();
  for (const StealerRef& victim : *snapshot) {
    if (!victim.stealer.is_empty()) return true;
  }
  return false;
}

std::uint64_t PoolShared::live_worker_count() const { return registry_.live_worker_count(); }

PoolStats collect_stats(PoolShared& shared) {
  // Taken once each, so the fields filled from one aggregate come from the same call.
  const BlockingCounts blocking = shared.blocking().counts();
  const CounterTotals totals = shared.registry().counter_totals();
  PoolStats stats;
  stats.workers = shared.blocking().workers();
  stats.threads = blocking.threads;
  stats.spares = blocking.spares;
  stats.blocked = blocking.blocked;
  stats.queued = shared.approximate_queued_jobs();
  stats.peak_running = blocking.peak_running;
  stats.jobs_run = totals.jobs_run;
  stats.steals = totals.steals;
  stats.sleeps = totals.sleeps;
  stats.wakes = shared.sleep().wakes();
  stats.stand_ins_started = blocking.stand_ins_started;
  return stats;
}

}  // namespace velmora::core
