#include "core/job_memory.hpp"

#include <algorithm>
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
// A thread keeps at most this many free blocks per class.
constexpr std::uint32_t kThreadCacheLimit = 2 * kBatch;

std::size_t class_of(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }
std::size_t block_size(std::size_t cls) noexcept { return (cls + 1) * kGranule; }

struct FreeBlock {
  FreeBlock* next;
};

// A singly linked list of free blocks of one class.
struct FreeList {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;

  void push(void* block) noexcept {
    head = ::new (block) FreeBlock{head};
    ++count;
  }
  void* pop() noexcept {
    FreeBlock* block = head;
    head = block->next;
    --count;
    return block;
  }
  // Detaches the `n` (<= count) least recently freed blocks as a list of
  // their own; the recently freed ones, likelier to be in cache, stay.
  FreeList split_off_oldest(std::uint32_t n) noexcept {
    if (n == count) return std::exchange(*this, FreeList{});
    FreeBlock* last_kept = head;
    for (std::uint32_t i = 1; i < count - n; ++i) last_kept = last_kept->next;
    FreeList taken{last_kept->next, n};
    last_kept->next = nullptr;
    count -= n;
    return taken;
  }
  void free_all(std::size_t size) noexcept {
    while (head) ::operator delete(pop(), size);
  }
};

// Full batches of free blocks, one stack per class, each under its own mutex.
class Depot {
 public:
  // Takes a batch into `into` (which is empty); false when the depot has none.
  bool take(std::size_t cls, FreeList& into) {
    Shelf& shelf = shelves_[cls];
    std::lock_guard lock(shelf.mutex);
    if (shelf.batches.empty()) return false;
    into = shelf.batches.back();
    shelf.batches.pop_back();
    return true;
  }
  // Keeps `batch` unless the class is at its limit, in which case it is freed.
  void give(std::size_t cls, FreeList batch) noexcept {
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
    std::vector<FreeList> batches;
  };
  Shelf shelves_[kClasses];
};

// Never destroyed: threads may free jobs at any point of process exit.
Depot& depot() {
  static Depot* const instance = new Depot;
  return *instance;
}

// Trivially destructible, so it stays usable while other thread-local objects
// are destroyed (they may release jobs); CacheFlusher empties it at thread exit.
struct ThreadCache {
  FreeList lists[kClasses];
  bool flush_registered;
  bool retired;  // the thread is exiting: bypass the cache
};
thread_local ThreadCache t_cache{};

void flush(ThreadCache& cache) noexcept {
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    FreeList& list = cache.lists[cls];
    while (list.count > 0) depot().give(cls, list.split_off_oldest(std::min(list.count, kBatch)));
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
  FreeList& list = cache->lists[cls];
  if (list.count == 0 && !depot().take(cls, list)) return ::operator new(block_size(cls));
  return list.pop();
}

void release_job_memory(void* block, std::size_t size) noexcept {
  if (size == 0 || size > kMaxPooledSize) return ::operator delete(block, size);
  const std::size_t cls = class_of(size);
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) return ::operator delete(block, block_size(cls));
  FreeList& list = cache->lists[cls];
  list.push(block);
  if (list.count > kThreadCacheLimit) depot().give(cls, list.split_off_oldest(kBatch));
}

#endif

}  // namespace velmora::core
