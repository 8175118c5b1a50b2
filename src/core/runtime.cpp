#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/local_worker.hpp"
#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/worker.hpp"

namespace velmora::core {
namespace {

// The once-only global slot. Filled at most once per process and never
// emptied: the published Runtime lives until the process ends and its threads
// are never joined. `g_ready` is the same Runtime once its threads have been
// started (or never will be, its pool having stopped): the fast path of
// runtime_instance(). Both are trivially destructible, so worker threads still
// running at process exit never see them destroyed.
//
// A forked child is the one exception to "filled once": it publishes a fresh
// Runtime in place of its parent's (forget_parent_pool_in_child).
std::atomic<Runtime*> g_published{nullptr};
std::atomic<Runtime*> g_ready{nullptr};
std::mutex g_publish_mutex;  // serialises filling the slot and starting its threads

// What a reserve may ask for; larger pools grow the handle list as they go.
constexpr std::uint64_t kReservedHandles = 1024;

// Called with g_publish_mutex held, before a Runtime is first published.
void register_fork_handler_once() noexcept {
  static const bool registered [[maybe_unused]] =
      pthread_atfork(nullptr, nullptr, &Runtime::forget_parent_pool_in_child) == 0;
}

// The forking thread's slot outlives the pool it names in a child: its queue
// holds the parent's jobs, which must never run there. Kept for ever, and
// reachable through this list: releasing those jobs would run their
// destructors in the child handler.
struct ForgottenSlot {
  LocalWorker worker;
  ForgottenSlot* previous;
};
ForgottenSlot* g_forgotten_slots = nullptr;

void forget_local_worker_in_child() noexcept {
  if (std::optional<LocalWorker> slot = take_local_worker()) {
    if (auto* kept = new (std::nothrow) ForgottenSlot{std::move(*slot), g_forgotten_slots}) g_forgotten_slots = kept;
  }
}

std::shared_ptr<PoolShared> make_pool(std::uint64_t workers) {
  return std::make_shared<PoolShared>(workers, resolve_thread_cap(workers));
}

// Publishes a stopped Runtime unless one is published already; returns the
// published one.
Runtime& publish_stopped_runtime() {
  std::lock_guard lock(g_publish_mutex);
  if (Runtime* published = g_published.load(std::memory_order_relaxed)) return *published;
  register_fork_handler_once();
  Runtime* stopped = Runtime::create_stopped(resolve_worker_count(0)).release();
  g_published.store(stopped, std::memory_order_release);
  g_ready.store(stopped, std::memory_order_release);
  return *stopped;
}

}  // namespace

Runtime::Runtime(std::shared_ptr<PoolShared> shared, std::uint64_t workers)
    : shared_(std::move(shared)), workers_(workers) {}

std::unique_ptr<Runtime> Runtime::create(std::uint64_t workers) {
  std::unique_ptr<Runtime> runtime(new Runtime(make_pool(workers), workers));
  // On a panic, unwinding destroys the half-built pool: its threads stop and are joined.
  runtime->start_missing_threads();
  return runtime;
}

std::unique_ptr<Runtime> Runtime::create_stopped(std::uint64_t workers) {
  std::unique_ptr<Runtime> runtime(new Runtime(make_pool(workers), workers));
  runtime->shared_->stop();
  return runtime;
}

void Runtime::start_missing_threads() {
  std::lock_guard lock(threads_mutex_);
  threads_.reserve(std::min(workers_, kReservedHandles));
  for (std::uint64_t i = threads_.size(); i < workers_ && shared_->running(); ++i) {
    // Counted before it starts, as stand-ins are: the thread cap counts it.
    shared_->blocking().pool_thread_starting();
    try {
      threads_.push_back(OsThread::start("velmora-worker-" + std::to_string(i), [shared = shared_] {
        run_pool_thread(shared);
        shared->blocking().pool_thread_ended();
      }));
    } catch (const std::system_error& e) {
      shared_->blocking().pool_thread_ended();
      panic("failed to spawn worker thread: " + e.code().message() + " (os error " +
            std::to_string(e.code().value()) + ")");
    }
  }
}

// Runs in the child inside fork(), before anything else: the forking thread
// is the only thread, and the parent's pool threads are gone, possibly in the
// middle of a push, a steal or a critical section. So nothing of the parent's
// pool is ever touched again (it is leaked, and forsaken: registrations and
// coroutines that still name it leave it alone), and a fresh Runtime of the
// same size takes the slot, with its threads left for the first use. The
// parent's stopped state carries over: a stopped pool never runs again.
// Allocating here is fine: the C library makes malloc usable in fork's child
// handlers. core/FORK.md lists every fork hook and why their order does not
// matter.
void Runtime::forget_parent_pool_in_child() noexcept {
  new (&g_publish_mutex) std::mutex;  // a thread that did not survive may have held it
  forget_local_worker_in_child();
  Runtime* parent = g_published.load(std::memory_order_relaxed);
  if (parent == nullptr) return;
  const bool was_running = parent->shared_->running();
  parent->shared_->forsake();
  Runtime* fresh = nullptr;
  try {
    fresh = new Runtime(make_pool(parent->workers_), parent->workers_);
    fresh->forsaken_parent_ = parent;
    if (!was_running) fresh->shared_->stop();
  } catch (...) {
    // Out of memory: the child starts as if no pool had started.
  }
  g_published.store(fresh, std::memory_order_release);
  g_ready.store(fresh != nullptr && !was_running ? fresh : nullptr, std::memory_order_release);
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() noexcept {
  shared_->stop();
  shared_->registry().wake_all();
  std::vector<OsThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // A thread that registers after wake_all still sees running == false on its
  // first pass; every other one holds wake_all's token, so its park (or the
  // one it is about to enter) returns.
  for (OsThread& thread : threads) thread.join();
  shared_->blocking().join_threads();
}

PoolShared& Runtime::shared() const noexcept { return *shared_; }
std::shared_ptr<PoolShared> Runtime::shared_ref() const noexcept { return shared_; }
std::uint64_t Runtime::worker_count() const noexcept { return workers_; }

Runtime* runtime_if_started() noexcept {
  // acquire: pairs with the release store that published the Runtime.
  return g_published.load(std::memory_order_acquire);
}

Runtime& runtime_instance() {
  // acquire: pairs with the release store of g_ready below, after the threads started.
  if (Runtime* ready = g_ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(g_publish_mutex);
  if (Runtime* ready = g_ready.load(std::memory_order_relaxed)) return *ready;
  Runtime* runtime = g_published.load(std::memory_order_relaxed);
  if (runtime == nullptr) {
    // If building fails the slot stays empty and a later call tries again.
    register_fork_handler_once();
    runtime = Runtime::create(resolve_worker_count(0)).release();
    g_published.store(runtime, std::memory_order_release);
  } else {
    // Published without threads in a forked child: start them now. If that
    // fails, the next call starts the ones still missing.
    runtime->start_missing_threads();
  }
  g_ready.store(runtime, std::memory_order_release);
  return *runtime;
}

std::variant<Runtime*, AlreadyStarted> configure_runtime(std::uint64_t requested) {
  if (Runtime* published = runtime_if_started()) return AlreadyStarted{published->worker_count()};
  // Built outside the guard: a concurrent caller may build one as well.
  std::unique_ptr<Runtime> built = Runtime::create(resolve_worker_count(requested));
  std::uint64_t winner_workers;
  {
    std::lock_guard lock(g_publish_mutex);
    Runtime* winner = g_published.load(std::memory_order_relaxed);
    if (winner == nullptr) {
      register_fork_handler_once();
      Runtime* mine = built.release();
      g_published.store(mine, std::memory_order_release);
      g_ready.store(mine, std::memory_order_release);
      return mine;
    }
    winner_workers = winner->worker_count();
  }
  built.reset();  // lost the race: stop and join every thread of our pool
  return AlreadyStarted{winner_workers};
}

std::uint64_t shutdown_runtime(std::chrono::milliseconds timeout) {
  Runtime* runtime = runtime_if_started();
  if (runtime == nullptr) runtime = &publish_stopped_runtime();
  PoolShared& shared = runtime->shared();
  shared.stop();
  shared.registry().wake_all();
  shared.blocking().wake_for_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (shared.live_worker_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return shared.live_worker_count();
}

}  // namespace velmora::core
