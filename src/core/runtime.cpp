#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/worker.hpp"

namespace velmora::core {
namespace {

// The once-only global slot. Filled at most once and never emptied: the
// published Runtime lives until the process ends and its threads are never
// joined. Both objects are trivially destructible, so worker threads still
// running at process exit never see them destroyed.
std::atomic<Runtime*> g_published{nullptr};
std::mutex g_publish_mutex;  // serialises filling the slot

// What a reserve may ask for; larger pools grow the handle list as they go.
constexpr std::uint64_t kReservedHandles = 1024;

}  // namespace

Runtime::Runtime(std::shared_ptr<PoolShared> shared, std::uint64_t workers)
    : shared_(std::move(shared)), workers_(workers) {}

std::unique_ptr<Runtime> Runtime::create(std::uint64_t workers) {
  std::unique_ptr<Runtime> runtime(new Runtime(std::make_shared<PoolShared>(), workers));
  std::lock_guard lock(runtime->threads_mutex_);
  runtime->threads_.reserve(std::min(workers, kReservedHandles));
  for (std::uint64_t i = 0; i < workers; ++i) {
    try {
      runtime->threads_.push_back(OsThread::start([shared = runtime->shared_, i] { run_pool_thread(shared, i); }));
    } catch (const std::system_error& e) {
      // Unwinding destroys the half-built pool: its threads stop and are joined.
      panic("failed to spawn worker thread: " + e.code().message() + " (os error " +
            std::to_string(e.code().value()) + ")");
    }
  }
  return runtime;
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
}

PoolShared& Runtime::shared() const noexcept { return *shared_; }
std::shared_ptr<PoolShared> Runtime::shared_ref() const noexcept { return shared_; }
std::uint64_t Runtime::worker_count() const noexcept { return workers_; }

Runtime* runtime_if_started() noexcept {
  // acquire: pairs with the release store that published the Runtime.
  return g_published.load(std::memory_order_acquire);
}

Runtime& runtime_instance() {
  if (Runtime* published = runtime_if_started()) return *published;
  std::lock_guard lock(g_publish_mutex);
  if (Runtime* published = g_published.load(std::memory_order_relaxed)) return *published;
  // If building fails the slot stays empty and a later call tries again.
  Runtime* built = Runtime::create(resolve_worker_count(0)).release();
  g_published.store(built, std::memory_order_release);
  return *built;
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
      Runtime* mine = built.release();
      g_published.store(mine, std::memory_order_release);
      return mine;
    }
    winner_workers = winner->worker_count();
  }
  built.reset();  // lost the race: stop and join every thread of our pool
  return AlreadyStarted{winner_workers};
}

std::uint64_t shutdown_runtime(std::chrono::milliseconds timeout) {
  Runtime* runtime = runtime_if_started();
  if (runtime == nullptr) return 0;
  PoolShared& shared = runtime->shared();
  shared.stop();
  shared.registry().wake_all();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (shared.live_worker_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return shared.live_worker_count();
}

}  // namespace velmora::core
