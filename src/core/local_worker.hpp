// The per-thread LocalWorker slot: the local queue of a thread that takes part
// in the pool, and the registration it belongs to.
//
// The slot is touched only by its own thread and only for the span of one
// push, pop or swap, never while a job runs: a job may submit further jobs, and
// may even register or deregister the thread, so callers fetch the slot again
// after every job instead of keeping a pointer across one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/local_queue.hpp"
#include "core/parker.hpp"
#include "core/runtime.hpp"

namespace velmora::core {

// Counted by the registration's own thread only, with a relaxed load and store
// (no read-modify-write on the job path); anyone may read them for statistics.
struct WorkerCounters {
  std::atomic<std::uint64_t> jobs_run{0};
  std::atomic<std::uint64_t> steals{0};  // batches taken from a sibling's queue
  std::atomic<std::uint64_t> sleeps{0};  // parks of a thread that found no work

  static void bump(std::atomic<std::uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

// What one registration contributes to finding work. Shared by the
// WorkerRegistration handle and the LocalWorker slot of the registering
// thread: whichever of the two goes last frees it.
struct WorkerContext {
  WorkerContext(std::shared_ptr<PoolShared> pool, std::uint64_t id, WorkerKind worker_kind)
      : shared(std::move(pool)), worker_id(id), kind(worker_kind), parker(std::make_shared<Parker>()) {}

  const std::shared_ptr<PoolShared> shared;
  const std::uint64_t worker_id;
  const WorkerKind kind;
  const std::shared_ptr<Parker> parker;  // only pool threads park on it
  std::atomic<std::uint64_t> tick{0};    // counts find_job calls
  WorkerCounters counters;
};

struct LocalWorker {
  std::shared_ptr<WorkerContext> owner;
  LocalQueue queue;
};

// The calling thread's slot, or null when it holds no queue.
LocalWorker* current_local_worker() noexcept;
// Empties the slot and returns what it held.
std::optional<LocalWorker> take_local_worker() noexcept;
void install_local_worker(LocalWorker worker) noexcept;
// The calling thread's queue if its slot belongs to a registration of `shared`
// (a thread of one pool submitting to another goes through the injector).
LocalQueue* local_queue_of(const PoolShared& shared) noexcept;

}  // namespace velmora::core
