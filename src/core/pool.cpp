#include "core/pool.hpp"

#include "core/local_worker.hpp"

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

std::uint64_t PoolShared::live_worker_count() const { return registry_.live_worker_count(); }

}  // namespace velmora::core
