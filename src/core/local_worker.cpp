#include "core/local_worker.hpp"

#include <utility>

namespace velmora::core {
namespace {
thread_local std::optional<LocalWorker> t_local_worker;
}  // namespace

LocalWorker* current_local_worker() noexcept { return t_local_worker ? &*t_local_worker : nullptr; }

std::optional<LocalWorker> take_local_worker() noexcept { return std::exchange(t_local_worker, std::nullopt); }

void install_local_worker(LocalWorker worker) noexcept { t_local_worker.emplace(std::move(worker)); }

LocalQueue* local_queue_of(const PoolShared& shared) noexcept {
  LocalWorker* local = current_local_worker();
  return local && local->owner->shared.get() == &shared ? &local->queue : nullptr;
}

}  // namespace velmora::core
