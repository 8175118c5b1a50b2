// Injector: the pool's unbounded lock-free multi-producer multi-consumer FIFO,
// fed by threads that have no local queue.
//
// Jobs sit in a linked list of blocks of kBlockCap slots. Producers claim a
// position by compare-and-swap on the tail index and then store the job into
// the claimed slot; consumers claim one position or a run of positions by
// compare-and-swap on the head index and then wait for each claimed slot to be
// filled. Position p lives at offset p mod kLap of its block; offset kBlockCap
// is never a slot: an index resting there means that the thread which claimed
// the block's last slot is linking the next block, and others wait for it.
//
// Reclamation: each block counts the slots consumed from it. Every slot is
// claimed by exactly one consumer, which adds its slots to the count after it
// has read them; the consumer that completes the count frees the block. No
// producer touches a block after filling its slot, and no consumer touches a
// block it holds no claim in, so nobody reads a freed block.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/job.hpp"
#include "core/steal.hpp"

namespace velmora::core {

class LocalQueue;

class Injector {
 public:
  // A batch steal moves at most this many jobs and takes one more.
  static constexpr std::uint64_t kMaxStealMoved = 32;

  Injector();
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The claim is a sequentially consistent read-modify-write: a full barrier
  // that the sleep protocol depends on (SLEEP.md).
  void push(Ref<Job> job);
  Stolen steal() { return steal_batch_and_pop(nullptr); }
  // Moves up to kMaxStealMoved jobs in order to the back of `dest` (owned by
  // the calling thread) and takes the one before them; null takes just one.
  // The emptiness check reads the tail with sequentially consistent ordering
  // (the sleeper's side of SLEEP.md).
  Stolen steal_batch_and_pop(LocalQueue* dest);
  bool is_empty() const noexcept;
  // How many jobs are queued, as of two relaxed loads that may be torn apart
  // by concurrent operations: for statistics and estimates only.
  std::uint64_t approximate_len() const noexcept;

 private:
  static constexpr std::uint64_t kBlockCap = 63;
  static constexpr std::uint64_t kLap = kBlockCap + 1;
  struct Block;
  struct Position {
    std::atomic<std::uint64_t> index{0};
    std::atomic<Block*> block{nullptr};
  };

  alignas(64) Position head_;
  alignas(64) Position tail_;
};

}  // namespace velmora::core
