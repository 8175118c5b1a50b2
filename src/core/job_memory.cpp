#include "core/job_memory.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace velmora::core {

#if defined(__SANITIZE_ADDRESS__)

void* allocate_job_memory(std::size_t size) { return ::operator new(size); }
void release_job_memory(void* block, std::size_t size) noexcept { ::operator delete(block, size); }

#else

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxPooledSize / kGranule;
// Blocks moved between a thread cache and the depot at a time.
constexpr std::uint32_t kBatch = 64;
// How many allocations ahead a free block is prefetched.
constexpr std::uint32_t kPrefetchDistance = 4;
// A thread keeps at most this many free blocks per class.
constexpr std::uint32_t kThreadCacheLimit = 2 * kBatch;

std::size_t class_of(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }
std::size_t block_size(std::size_t cls) noexcept { return (cls + 1) * kGranule; }

// Up to kBatch free blocks of one class, as the unit the depot trades in.
struct Batch {
  void* blocks[kBatch];
  std::uint32_t count = 0;

  void free_all(std::size_t size) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) ::operator delete(blocks[i], size);
    count = 0;
  }
};

// A thread's free blocks of one class: a stack of pointers, newest on top.
// Pointers rather than a list threaded through the blocks, so that taking a
// block never reads it: blocks freed long ago are out of cache, and a pool
// that runs a deep queue allocates from them at every job.
struct FreeStack {
  void* blocks[kThreadCacheLimit];
  std::uint32_t count = 0;

  // Moves the min(count, kBatch) least recently freed blocks out; the recent
  // ones, likelier to be in cache, stay.
  Batch take_oldest() noexcept {
    Batch batch;
    batch.count = std::min(count, kBatch);
    std::copy_n(blocks, batch.count, batch.blocks);
    std::copy(blocks + batch.count, blocks + count, blocks);
    count -= batch.count;
    return batch;
  }
  // Refills an empty stack from `batch`.
  void refill(const Batch& batch) noexcept {
    std::copy_n(batch.blocks, batch.count, blocks);
    count = batch.count;
  }
};

// Full batches of free blocks, one stack per class, each under its own mutex.
class Depot {
 public:
  // Refills `into` (which is empty) with a batch; false when the depot has none.
  bool take(std::size_t cls, FreeStack& into) {
    Shelf& shelf = shelves_[cls];
    std::lock_guard lock(shelf.mutex);
    if (shelf.batches.empty()) return false;
    into.refill(shelf.batches.back());
    shelf.batches.pop_back();
    return true;
  }
  // Keeps `batch` unless the class is at its limit, in which case it is freed.
  void give(std::size_t cls, Batch batch) noexcept {
    Shelf& shelf = shelves_[cls];
    const std::size_t limit = kDepotBytesPerClass / (kBatch * block_size(cls));
    {
      std::lock_guard lock(shelf.mutex);
      if (shelf.batches.size() < limit) {
        try {
          shelf.batches.push_back(batch);
          return;
        } catch (const std::bad_alloc&) {
          // No room to remember the batch: free it below.
        }
      }
    }
    batch.free_all(block_size(cls));
  }

 private:
  struct alignas(64) Shelf {
    std::mutex mutex;
    std::vector<Batch> batches;
  };
  Shelf shelves_[kClasses];

 public:
  Depot* replaced = nullptr;  // in a forked child, the parent's (never used again)
};

// Never destroyed: threads may free jobs at any point of process exit.
std::atomic<Depot*> g_depot{nullptr};

// In a forked child a thread that did not survive may have held a shelf's
// mutex in the middle of a change: the child forgets the old depot (its
// blocks are leaked) and starts an empty one. Runs inside fork, while the
// child is single-threaded (core/FORK.md).
void replace_depot_in_child() noexcept {
  auto* fresh = new (std::nothrow) Depot;
  if (fresh == nullptr) return;
  fresh->replaced = g_depot.load(std::memory_order_relaxed);  // kept reachable
  g_depot.store(fresh, std::memory_order_relaxed);
}

Depot* make_depot() {
  auto* made = new Depot;
  pthread_atfork(nullptr, nullptr, &replace_depot_in_child);
  return made;
}

Depot& depot() {
  if (Depot* current = g_depot.load(std::memory_order_acquire)) return *current;
  // The first call of the process: a function-local static makes it once.
  static Depot* const first = make_depot();
  Depot* expected = nullptr;
  // release: pairs with the acquire above in threads that use it next.
  g_depot.compare_exchange_strong(expected, first, std::memory_order_release, std::memory_order_acquire);
  return *g_depot.load(std::memory_order_acquire);
}

// Trivially destructible, so it stays usable while other thread-local objects
// are destroyed (they may release jobs); CacheFlusher empties it at thread exit.
struct ThreadCache {
  FreeStack stacks[kClasses];
  bool flush_registered;
  bool retired;  // the thread is exiting: bypass the cache
};
thread_local ThreadCache t_cache{};

void flush(ThreadCache& cache) noexcept {
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    FreeStack& stack = cache.stacks[cls];
    while (stack.count > 0) depot().give(cls, stack.take_oldest());
  }
}

struct CacheFlusher {
  void arm() noexcept {}
  ~CacheFlusher() {
    t_cache.retired = true;
    flush(t_cache);
  }
};
thread_local CacheFlusher t_flusher;

// The calling thread's cache, or null once the thread is exiting.
ThreadCache* thread_cache() noexcept {
  if (t_cache.retired) return nullptr;
  if (!t_cache.flush_registered) {
    t_flusher.arm();  // the first use constructs it, registering its destructor
    t_cache.flush_registered = true;
  }
  return &t_cache;
}

}  // namespace

void* allocate_job_memory(std::size_t size) {
  if (size == 0 || size > kMaxPooledSize) return ::operator new(size);
  const std::size_t cls = class_of(size);
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) return ::operator new(block_size(cls));
  FreeStack& stack = cache->stacks[cls];
  if (stack.count == 0 && !depot().take(cls, stack)) return ::operator new(block_size(cls));
  void* block = stack.blocks[--stack.count];
  // Blocks deep in the stack are likely cold. Start fetching, for writing,
  // the one handed out kPrefetchDistance allocations from now (a job often
  // spawns two), so that its constructor's stores find it in cache rather
  // than holding up the thread's next locked instruction.
  if (stack.count >= kPrefetchDistance) __builtin_prefetch(stack.blocks[stack.count - kPrefetchDistance], 1);
  return block;
}

void release_job_memory(void* block, std::size_t size) noexcept {
  if (size == 0 || size > kMaxPooledSize) return ::operator delete(block, size);
  const std::size_t cls = class_of(size);
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) return ::operator delete(block, block_size(cls));
  FreeStack& stack = cache->stacks[cls];
  if (stack.count == kThreadCacheLimit) depot().give(cls, stack.take_oldest());
  stack.blocks[stack.count++] = block;
}

#endif

}  // namespace velmora::core
