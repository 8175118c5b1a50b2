#include "core/local_worker.hpp"

#include <utility>

#include "core/pool.hpp"

namespace velmora::core {
namespace {

// A thread that ends while still registered takes its slot with it, but its
// registration may live on (a Python object dropped later, elsewhere) and
// nobody will ever pop its queue again. So the slot hands its jobs to the
// pool's injector as the thread ends, as deregistering on the thread would:
// any worker, or a registered thread's run_one, finds them there.
struct Slot {
  std::optional<LocalWorker> worker;

  ~Slot() {
    if (!worker) return;
    LocalWorker ending = std::move(*worker);
    worker.reset();  // emptied first, so each submit goes to the injector
    PoolShared& shared = *ending.owner->shared;
    while (Ref<Job> job = ending.queue.pop()) shared.submit(std::move(job));
  }
};
thread_local Slot t_slot;

}  // namespace

LocalWorker* current_local_worker() noexcept { return t_slot.worker ? &*t_slot.worker : nullptr; }

std::optional<LocalWorker> take_local_worker() noexcept { return std::exchange(t_slot.worker, std::nullopt); }

void install_local_worker(LocalWorker worker) noexcept { t_slot.worker.emplace(std::move(worker)); }

LocalQueue* local_queue_of(const PoolShared& shared) noexcept {
  LocalWorker* local = current_local_worker();
  return local && local->owner->shared.get() == &shared ? &local->queue : nullptr;
}

}  // namespace velmora::core
