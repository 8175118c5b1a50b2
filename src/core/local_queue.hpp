// LocalQueue: the lock-free FIFO work-stealing queue of one thread that takes
// part in the pool.
//
// The owner pushes at the back and pops from the front; any other thread
// steals from the front through a Stealer. Jobs are numbered by 64-bit indices
// that only ever grow: `head` is the oldest job still queued, `tail` is one
// past the newest. Slot i lives at i mod capacity of the current ring buffer.
//
// Who writes what:
//   head   - advanced by compare-and-swap, by the owner's pop and by thieves;
//   tail   - stored by the owner only;
//   buffer - replaced by the owner only, when the ring is full (doubling).
// A thief may still read a buffer that the owner has replaced, so replaced
// buffers are retired, not freed, and go with the queue itself; geometric
// growth bounds the retired memory by the size of the current buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/job.hpp"
#include "core/steal.hpp"

namespace velmora::core {

class LocalQueue {
  struct Shared;

 public:
  static constexpr std::int64_t kInitialCapacity = 64;
  // A batch steal moves at most this many jobs and takes one more.
  static constexpr std::int64_t kMaxStealMoved = 31;

  class Stealer {
   public:
    // Takes the oldest job.
    Stolen steal() const;
    // Moves (len - 1) / 2 of the victim's jobs (at most kMaxStealMoved) to the
    // back of `dest` in order and takes the one before them. `dest` must be
    // owned by the calling thread; null means take just one.
    Stolen steal_batch_and_pop(LocalQueue* dest) const;
    bool is_empty() const noexcept;
    // How many jobs are queued, for statistics and estimates only.
    std::uint64_t approximate_len() const noexcept;
    // Whether this stealer reads `queue`.
    bool reads(const LocalQueue& queue) const noexcept { return shared_ == queue.shared_; }

   private:
    friend class LocalQueue;
    explicit Stealer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  LocalQueue();
  LocalQueue(LocalQueue&&) noexcept = default;
  LocalQueue& operator=(LocalQueue&&) noexcept = default;
  // Jobs still queued stay reachable through the stealers and are released
  // with the last of them.
  ~LocalQueue() = default;

  void push(Ref<Job> job);
  // Takes the oldest job, or nothing when the queue is empty.
  Ref<Job> pop();
  std::int64_t len() const noexcept;
  bool is_empty() const noexcept { return len() <= 0; }
  Stealer stealer() const { return Stealer(shared_); }

  // Owner-side push of a reference the caller gives up.
  void push_raw(Job* raw);

 private:
  struct Buffer;
  // The index of the next slot, with room for it (growing if needed).
  std::int64_t reserve_slot();
  // Fills slot `t` (from reserve_slot) and publishes it to thieves.
  void store_at(std::int64_t t, Job* raw);
  void grow(std::int64_t head, std::int64_t tail);
  void prefetch_ahead(std::int64_t popped, std::int64_t tail) const noexcept;
  static constexpr std::int64_t kPrefetchDistance = 4;

  std::shared_ptr<Shared> shared_;
  Buffer* buffer_;  // owner's copy of shared_->buffer, which only the owner stores
};

}  // namespace velmora::core
