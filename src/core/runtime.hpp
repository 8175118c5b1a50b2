// The process-wide Runtime: worker-count resolution, start-once publication,
// configuration and shutdown. This is the API the module layer uses; the
// scheduler's internals live in the other files of this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/job.hpp"
#include "core/os_thread.hpp"

namespace velmora::core {

class PoolShared;
class WorkerRegistration;

enum class WorkerKind : std::uint8_t { native, bilingual };

class Runtime {
 public:
  // Builds a pool of `workers` threads named "velmora-worker-{i}" that start at
  // once. The global slot publishes one such pool; tests and benchmarks build
  // private ones. A thread that cannot be created is a panic ("failed to spawn
  // worker thread: ..."); the threads already started are stopped and joined.
  static std::unique_ptr<Runtime> create(std::uint64_t workers);
  // A Runtime of `workers` whose pool has stopped before any thread started:
  // none ever starts.
  static std::unique_ptr<Runtime> create_stopped(std::uint64_t workers);
  // Only an unpublished Runtime is ever destroyed: stops its pool, wakes every
  // worker and joins its threads in creation order.
  ~Runtime();

  PoolShared& shared() const noexcept;
  std::shared_ptr<PoolShared> shared_ref() const noexcept;
  std::uint64_t worker_count() const noexcept;

  // Starts the threads this Runtime still lacks (all of them, or those after
  // a failed creation), unless its pool has stopped. A thread that cannot be
  // created is a panic; the ones started before it keep running.
  void start_missing_threads();

  // The child side of fork for the published pool, registered with
  // pthread_atfork when a pool is first published (see runtime.cpp).
  static void forget_parent_pool_in_child() noexcept;

 private:
  Runtime(std::shared_ptr<PoolShared> shared, std::uint64_t workers);
  void stop_and_join() noexcept;

  std::shared_ptr<PoolShared> shared_;
  std::mutex threads_mutex_;  // guards threads_, used only by construction and destruction
  std::vector<OsThread> threads_;
  std::uint64_t workers_;
  // In a forked child: the parent's Runtime, forsaken and never destroyed,
  // kept reachable from here (leak checkers tell it from a leak).
  Runtime* forsaken_parent_ = nullptr;
};

// Get-or-start: builds and publishes the Runtime on first use. A failure to
// create a worker thread is a panic ("failed to spawn worker thread ...").
//
// In a process forked from one whose pool had started, the child's Runtime
// is published from the start with the parent's size (so runtime_if_started
// and configure_runtime answer as they did in the parent) and the parent's
// pool stopped if it had; its threads start on the first runtime_instance().
// Nothing queued in the parent is ever run in the child.
Runtime& runtime_instance();
Runtime* runtime_if_started() noexcept;

struct AlreadyStarted {
  std::uint64_t workers;
};
// Either the Runtime this call published, or the published one's size. The
// loser of a race builds a pool too and joins all its threads before returning.
std::variant<Runtime*, AlreadyStarted> configure_runtime(std::uint64_t requested);

std::uint64_t resolve_worker_count(std::uint64_t requested);
std::uint64_t default_worker_count() noexcept;
// Stops the published pool without joining: wakes everybody, then polls
// every millisecond until the registry is empty or `timeout` passed. Returns
// the number of registry entries left when the wait ended. Before the pool's
// first use it publishes a stopped Runtime (of the size the first use would
// have given it) that never starts a thread, so every later use finds the
// pool stopped as it would after stopping a running one.
std::uint64_t shutdown_runtime(std::chrono::milliseconds timeout);

}  // namespace velmora::core
