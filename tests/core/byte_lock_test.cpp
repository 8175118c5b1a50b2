#include "core/sync/byte_lock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using velmora::core::ByteLock;

TEST(ByteLock, IsOneByte) { static_assert(sizeof(ByteLock) == 1); }

TEST(ByteLock, TryLockFailsWhileHeld) {
  ByteLock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Non-atomic increments under the lock: any lost mutual exclusion or lost
// wake-up shows as a wrong total or a hang. Critical sections are long enough
// for waiters to run out of spins and park.
TEST(ByteLock, StressMutualExclusionWithParking) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  ByteLock lock;
  std::uint64_t counter = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        std::lock_guard guard(lock);
        std::uint64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kIterations);
}

// Many locks sharing the standard library's waiter table: a wake-up meant for
// one byte must not be swallowed by a waiter on another.
TEST(ByteLock, NeighbouringLocksDoNotLoseWakeups) {
  constexpr int kLocks = 4;
  constexpr int kThreads = 8;
  constexpr int kIterations = 5000;
  ByteLock lock[kLocks];
  std::uint64_t counter[kLocks] = {};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        int k = (t + i) % kLocks;
        std::lock_guard guard(lock[k]);
        std::uint64_t seen = counter[k];
        std::this_thread::yield();
        counter[k] = seen + 1;
      }
    });
  for (auto& th : pool) th.join();
  std::uint64_t total = 0;
  for (auto c : counter) total += c;
  EXPECT_EQ(total, std::uint64_t{kThreads} * kIterations);
}

}  // namespace
