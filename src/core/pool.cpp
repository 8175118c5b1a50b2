#include "core/pool.hpp"

#include "core/local_worker.hpp"
#include "core/worker.hpp"

namespace velmora::core {

void PoolShared::submit(Ref<Job> job) {
  if (forsaken()) return;
  if (LocalQueue* queue = local_queue_of(*this)) {
    queue->push(std::move(job));
  } else {
    injector_.push(std::move(job));
  }
  sleep_.notify_new_work();
  blocking_.work_arrived();
}

void PoolShared::submit_successor(const Job& running, Ref<Job> next) {
  if (!forsaken() && hold_successor(*this, running, next)) return;
  submit(std::move(next));
}

std::uint64_t PoolShared::live_worker_count() const { return registry_.live_worker_count(); }

PoolStats collect_stats(PoolShared& shared) {
  const BlockingCounts blocking = shared.blocking().counts();
  const CounterTotals totals = shared.registry().counter_totals();
  PoolStats stats;
  stats.workers = shared.blocking().workers();
  stats.threads = blocking.threads;
  stats.spares = blocking.spares;
  stats.blocked = blocking.blocked;
  stats.queued = approximate_queued_jobs(shared);
  stats.peak_running = blocking.peak_running;
  stats.jobs_run = totals.jobs_run;
  stats.steals = totals.steals;
  stats.sleeps = totals.sleeps;
  stats.wakes = shared.sleep().wakes();
  stats.stand_ins_started = blocking.stand_ins_started;
  return stats;
}

}  // namespace velmora::core
