// Joining and leaving the pool, and running queued work by hand.
#include "core/local_worker.hpp"
#include "core/pool.hpp"
#include "core/worker.hpp"

namespace velmora::core {
namespace {

// Moves the jobs of a queue that was taken out of its slot to its pool's
// injector, oldest first. The slot is empty by now, so each submit goes to the
// injector and wakes one idle worker.
void resubmit_queued_jobs(LocalWorker& worker) {
  while (Ref<Job> job = worker.queue.pop()) worker.owner->shared->submit(std::move(job));
}

}  // namespace

std::unique_ptr<WorkerRegistration> PoolShared::register_worker_thread(WorkerKind kind) {
  auto context = std::make_shared<WorkerContext>(shared_from_this(), registry_.take_worker_id(), kind);
  LocalQueue queue;
  WorkerEntry entry{context->worker_id, context->parker, queue.stealer(), kind,
                    std::shared_ptr<const WorkerCounters>(context, &context->counters)};
  if (std::optional<LocalWorker> replaced = take_local_worker()) resubmit_queued_jobs(*replaced);
  install_local_worker(LocalWorker{context, std::move(queue)});
  registry_.add_entry(std::move(entry));
  return std::make_unique<WorkerRegistration>(std::move(context));
}

WorkerRegistration::WorkerRegistration(std::shared_ptr<WorkerContext> context) noexcept
    : context_(std::move(context)) {}

WorkerRegistration::~WorkerRegistration() {
  PoolShared& shared = *context_->shared;
  if (shared.forsaken()) return;  // a registration inherited through fork: see PoolShared::forsake
  shared.registry().remove_entry(context_->worker_id);
  if (LocalWorker* local = current_local_worker(); local && local->owner == context_) {
    std::optional<LocalWorker> mine = take_local_worker();
    resubmit_queued_jobs(*mine);
  }
  shared.sleep().wake_one();
}

std::uint64_t WorkerRegistration::worker_id() const noexcept { return context_->worker_id; }

WorkerKind WorkerRegistration::kind() const noexcept { return context_->kind; }

bool WorkerRegistration::run_one() {
  if (context_->shared->forsaken()) return false;
  Ref<Job> job = find_job(*context_);
  if (!job) return false;
  WorkerCounters::bump(context_->counters.jobs_run);
  job->run();
  return true;
}

void WorkerRegistration::run_until_idle() {
  while (run_one()) {
  }
}

bool run_own_queued_job() {
  LocalWorker* local = current_local_worker();
  if (local == nullptr || local->owner->shared->forsaken()) return false;
  Ref<Job> job = local->queue.pop();
  if (!job) return false;
  WorkerCounters::bump(local->owner->counters.jobs_run);
  job->run();  // may replace the slot: `local` is not used after this
  return true;
}

bool current_thread_takes_part() noexcept {
  const LocalWorker* local = current_local_worker();
  return local != nullptr && !local->owner->shared->forsaken();
}

}  // namespace velmora::core
