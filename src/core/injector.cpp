#include "core/injector.hpp"

#include <algorithm>
#include <memory>

#include "core/local_queue.hpp"
#include "core/sync/backoff.hpp"

namespace velmora::core {

struct Injector::Block {
  // Waits for the producer that claimed this block's last slot to link the
  // next block (it does so right after its claim).
  Block* wait_next() const noexcept {
    Backoff backoff;
    for (;;) {
      // acquire: pairs with the release store of the linking producer.
      if (Block* n = next.load(std::memory_order_acquire)) return n;
      backoff.snooze();
    }
  }

  // Waits for the producer that claimed slot `offset` to store its job.
  Job* wait_slot(std::uint64_t offset) const noexcept {
    Backoff backoff;
    for (;;) {
      // acquire: pairs with the producer's release store, making the job's
      // contents visible.
      if (Job* raw = slots[offset].load(std::memory_order_acquire)) return raw;
      backoff.snooze();
    }
  }

  std::atomic<Block*> next{nullptr};
  std::atomic<Job*> slots[kBlockCap]{};  // null until the producer stores the job
  std::atomic<std::uint64_t> consumed{0};
};

Injector::Injector() {
  Block* first = new Block;
  head_.block.store(first, std::memory_order_relaxed);
  tail_.block.store(first, std::memory_order_relaxed);
}

Injector::~Injector() {
  // No other thread uses the queue any more: walk the unconsumed positions.
  std::uint64_t head = head_.index.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.index.load(std::memory_order_relaxed);
  Block* block = head_.block.load(std::memory_order_relaxed);
  for (; head != tail; ++head) {
    const std::uint64_t offset = head % kLap;
    if (offset == kBlockCap) {
      Block* next = block->next.load(std::memory_order_relaxed);
      delete block;
      block = next;
    } else {
      block->slots[offset].load(std::memory_order_relaxed)->release();
    }
  }
  delete block;
}

void Injector::push(Ref<Job> job) {
  std::unique_ptr<Block> spare;  // allocated before claiming a block's last slot
  Backoff backoff;
  // acquire: pairs with the release stores that move the tail to a new block,
  // so the block we load next is the one this index lives in (or a later one,
  // in which case our compare-and-swap fails).
  std::uint64_t tail = tail_.index.load(std::memory_order_acquire);
  Block* block = tail_.block.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t offset = tail % kLap;
    if (offset == kBlockCap) {  // the next block is being linked
      backoff.snooze();
      tail = tail_.index.load(std::memory_order_acquire);
      block = tail_.block.load(std::memory_order_acquire);
      continue;
    }
    if (offset + 1 == kBlockCap && !spare) spare = std::make_unique<Block>();
    // seq_cst: the full barrier of the sleep protocol (SLEEP.md): the idle
    // count that our caller reads next cannot be read before this claim.
    if (tail_.index.compare_exchange_weak(tail, tail + 1, std::memory_order_seq_cst,
                                          std::memory_order_acquire)) {
      if (offset + 1 == kBlockCap) {
        // We claimed the last slot: link the next block and move the tail
        // past the resting offset. release: a producer or consumer that
        // acquires the new index or the link sees the initialised block.
        Block* next = spare.release();
        tail_.block.store(next, std::memory_order_release);
        tail_.index.store(tail + 2, std::memory_order_release);
        block->next.store(next, std::memory_order_release);
      }
      // release: pairs with the consumer's acquire in wait_slot.
      block->slots[offset].store(job.leak(), std::memory_order_release);
      return;
    }
    block = tail_.block.load(std::memory_order_acquire);
  }
}

Stolen Injector::steal_batch_and_pop(LocalQueue* dest) {
  // acquire: pairs with the release stores that move the head to a new block.
  std::uint64_t head = head_.index.load(std::memory_order_acquire);
  Block* block = head_.block.load(std::memory_order_acquire);
  const std::uint64_t offset = head % kLap;
  if (offset == kBlockCap) return Stolen::retry();  // another consumer is moving on

  // seq_cst: the sleeper's side of SLEEP.md: after its full-barrier idle-count
  // increment, this read sees any push whose submitter read the count as 0.
  const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
  if (head == tail) return Stolen::empty();
  // Positions of the head's block that producers have claimed.
  const std::uint64_t claimed = (head / kLap == tail / kLap) ? tail - head : kBlockCap - offset;
  const std::uint64_t count = std::min(claimed, dest ? kMaxStealMoved + 1 : std::uint64_t{1});

  // The block was loaded after the index: if the index is still `head`, the
  // block is the one it lives in and it cannot be freed before our claim is
  // counted.
  if (!head_.index.compare_exchange_strong(head, head + count, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
    return Stolen::retry();
  }
  if (offset + count == kBlockCap) {
    // We claimed the block's last slot: move the head to the next block.
    // release: pairs with the acquire loads at the top of this function.
    Block* next = block->wait_next();
    head_.block.store(next, std::memory_order_release);
    head_.index.store(head + count + 1, std::memory_order_release);
  }
  Job* const first = block->wait_slot(offset);
  for (std::uint64_t i = 1; i < count; ++i) dest->push_raw(block->wait_slot(offset + i));
  // acq_rel: the consumer that completes the count frees the block after every
  // other consumer's reads of it.
  if (block->consumed.fetch_add(count, std::memory_order_acq_rel) + count == kBlockCap) delete block;
  return Stolen::success(first);
}

bool Injector::is_empty() const noexcept {
  return head_.index.load(std::memory_order_seq_cst) == tail_.index.load(std::memory_order_seq_cst);
}

std::uint64_t Injector::approximate_len() const noexcept {
  const std::uint64_t head = head_.index.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.index.load(std::memory_order_relaxed);
  if (tail <= head) return 0;
  // Every kLap positions one is a block boundary, not a slot.
  return (tail - head) - (tail / kLap - head / kLap);
}

}  // namespace velmora::core
