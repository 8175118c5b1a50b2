// The per-object borrow flag guarding an instance's native state.
//
// 0 = free, n > 0 = n shared borrows, -1 = one exclusive borrow. Taken with
// compare-and-swap (acquire: the holder sees the native state as the
// previous holder left it), given back with an atomic decrement / store
// (release: pairs with the next taker's acquire). Safe on the free-threaded
// interpreter, where several threads may call methods of one object at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::py {

enum class Borrow { shared, exclusive };

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::intptr_t seen = state_.load(std::memory_order_relaxed);
    do {
      if (seen < 0) return false;
    } while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> state_{0};
};

// Holds a borrow of the given kind for its scope. Throws PythonError with
// RuntimeError "Already mutably borrowed" (shared) or "Already borrowed"
// (exclusive) when the flag does not allow it.
class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& flag, Borrow kind);
  ~BorrowGuard() {
    if (kind_ == Borrow::shared) {
      flag_.release_shared();
    } else {
      flag_.release_exclusive();
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  BorrowFlag& flag_;
  Borrow kind_;
};

}  // namespace velmora::py
