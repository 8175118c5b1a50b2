#include "core/local_queue.hpp"

#include <algorithm>
#include <array>

namespace velmora::core {

struct LocalQueue::Buffer {
  explicit Buffer(std::int64_t capacity)
      : mask(capacity - 1), slots(new std::atomic<Job*>[static_cast<std::size_t>(capacity)]()) {}

  std::atomic<Job*>& at(std::int64_t index) const noexcept { return slots[index & mask]; }
  std::int64_t capacity() const noexcept { return mask + 1; }

  const std::int64_t mask;
  // Atomic because a thief may read a slot while the owner reuses it; such a
  // thief always loses its compare-and-swap on head and discards what it read.
  const std::unique_ptr<std::atomic<Job*>[]> slots;
};

struct LocalQueue::Shared {
  Shared() {
    buffers.push_back(std::make_unique<Buffer>(kInitialCapacity));
    buffer.store(buffers.back().get(), std::memory_order_relaxed);
  }
  ~Shared() {
    // The last reference is gone, so no other thread touches the queue; the
    // shared_ptr's own acquire-release counting made every write visible.
    Buffer* current = buffer.load(std::memory_order_relaxed);
    const std::int64_t end = tail.load(std::memory_order_relaxed);
    for (std::int64_t i = head.load(std::memory_order_relaxed); i < end; ++i) {
      current->at(i).load(std::memory_order_relaxed)->release();
    }
  }

  // Thief-visible, written by everybody: kept apart from the owner's fields.
  alignas(64) std::atomic<std::int64_t> head{0};
  alignas(64) std::atomic<std::int64_t> tail{0};
  std::atomic<Buffer*> buffer{nullptr};
  // Owner-only: every buffer the queue has used; see the file comment.
  std::vector<std::unique_ptr<Buffer>> buffers;
};

LocalQueue::LocalQueue()
    : shared_(std::make_shared<Shared>()), buffer_(shared_->buffer.load(std::memory_order_relaxed)) {}

void LocalQueue::push(Ref<Job> job) {
  const std::int64_t t = reserve_slot();  // may allocate: the job is still owned here
  store_at(t, job.leak());
}

void LocalQueue::push_raw(Job* raw) { store_at(reserve_slot(), raw); }

std::int64_t LocalQueue::reserve_slot() {
  Shared& s = *shared_;
  const std::int64_t t = s.tail.load(std::memory_order_relaxed);  // only we store tail
  // acquire: pairs with the release compare-and-swap of every pop and steal
  // that advanced head, so a thief's read of a slot happens before we reuse it.
  const std::int64_t h = s.head.load(std::memory_order_acquire);
  if (t - h >= buffer_->capacity()) grow(h, t);
  return t;
}

void LocalQueue::store_at(std::int64_t t, Job* raw) {
  Shared& s = *shared_;
  buffer_->at(t).store(raw, std::memory_order_relaxed);
  // release: a thief that acquires this tail sees the slot and the job's
  // contents, and a buffer that grow() published before it.
  s.tail.store(t + 1, std::memory_order_release);
}

void LocalQueue::grow(std::int64_t head, std::int64_t tail) {
  Shared& s = *shared_;
  auto bigger = std::make_unique<Buffer>(buffer_->capacity() * 2);
  for (std::int64_t i = head; i < tail; ++i) {
    bigger->at(i).store(buffer_->at(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  buffer_ = bigger.get();
  s.buffers.push_back(std::move(bigger));
  // release: a thief that acquires the new buffer sees the copied slots. A
  // thief that still reads the old one finds the same jobs there.
  s.buffer.store(buffer_, std::memory_order_release);
}

Ref<Job> LocalQueue::pop() {
  Shared& s = *shared_;
  const std::int64_t t = s.tail.load(std::memory_order_relaxed);
  std::int64_t h = s.head.load(std::memory_order_relaxed);
  while (h < t) {
    // We wrote this slot ourselves and cannot overwrite it before head passes it.
    Job* raw = buffer_->at(h).load(std::memory_order_relaxed);
    // relaxed: the job was pushed by this thread; the race with thieves is
    // decided by the compare-and-swap alone (head never goes back, so no ABA).
    if (s.head.compare_exchange_weak(h, h + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
      prefetch_ahead(h, t);
      return Ref<Job>::adopt(raw);
    }
  }
  return {};
}

void LocalQueue::prefetch_ahead(std::int64_t popped, std::int64_t tail) const noexcept {
  // A long queue holds jobs written long ago, out of cache by now: ask for
  // the one kPrefetchDistance places behind while the earlier ones run. The
  // slot is ours (below tail, never rewritten before head passes it); the job
  // may meanwhile be stolen and freed, which a prefetch tolerates.
  const std::int64_t ahead = popped + kPrefetchDistance;
  if (ahead < tail) __builtin_prefetch(buffer_->at(ahead).load(std::memory_order_relaxed), 1);
}

std::int64_t LocalQueue::len() const noexcept {
  const Shared& s = *shared_;
  return s.tail.load(std::memory_order_relaxed) - s.head.load(std::memory_order_relaxed);
}

Stolen LocalQueue::Stealer::steal() const { return steal_batch_and_pop(nullptr); }

bool LocalQueue::Stealer::is_empty() const noexcept {
  const Shared& s = *shared_;
  return s.tail.load(std::memory_order_acquire) <= s.head.load(std::memory_order_acquire);
}

std::uint64_t LocalQueue::Stealer::approximate_len() const noexcept {
  const Shared& s = *shared_;
  const std::int64_t len = s.tail.load(std::memory_order_relaxed) - s.head.load(std::memory_order_relaxed);
  return len > 0 ? static_cast<std::uint64_t>(len) : 0;
}

Stolen LocalQueue::Stealer::steal_batch_and_pop(LocalQueue* dest) const {
  Shared& s = *shared_;
  // acquire: the last writer of head had seen a tail at least this far, so the
  // tail we load next is not older than that (fewer spurious `empty` results).
  std::int64_t h = s.head.load(std::memory_order_acquire);
  // acquire: pairs with the owner's release store; every slot below t is written.
  const std::int64_t t = s.tail.load(std::memory_order_acquire);
  const std::int64_t len = t - h;
  if (len <= 0) return Stolen::empty();
  // acquire: pairs with grow(); at least the buffer that held slot t - 1 when
  // the owner published t (the owner stored that buffer before that tail).
  const Buffer* buffer = s.buffer.load(std::memory_order_acquire);

  const std::int64_t moved = dest ? std::min((len - 1) / 2, kMaxStealMoved) : 0;
  std::array<Job*, kMaxStealMoved + 1> batch;
  for (std::int64_t i = 0; i <= moved; ++i) {
    batch[static_cast<std::size_t>(i)] = buffer->at(h + i).load(std::memory_order_relaxed);
  }
  // If head is still h, no slot in [h, h + moved] was reused (the owner only
  // reuses slots below head), so what we read is what was pushed.
  // release: pairs with the owner's acquire load of head in push, so our slot
  // reads happen before the owner overwrites those slots.
  if (!s.head.compare_exchange_strong(h, h + moved + 1, std::memory_order_release, std::memory_order_relaxed)) {
    return Stolen::retry();
  }
  for (std::int64_t i = 1; i <= moved; ++i) dest->push_raw(batch[static_cast<std::size_t>(i)]);
  return Stolen::success(batch[0]);
}

}  // namespace velmora::core
