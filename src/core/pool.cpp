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
}

void PoolShared::submit_successor(const Job& running, Ref<Job> next) {
  if (!forsaken() && hold_successor(*this, running, next)) return;
  submit(std::move(next));
}

std::uint64_t PoolShared::live_worker_count() const { return registry_.live_worker_count(); }

}  // namespace velmora::core
