/*
 * Tests the queue a worker owns, in which the owner pushes at the back and pops the oldest job,
 * while other threads take from the same front through a stealer handle. A steal takes either one
 * job or a batch that also fills the thief's own queue. Numbered jobs make order visible, counting
 * jobs show when the storage lets go of them, and the stress test uses a ledger to find jobs lost
 * or taken twice.
 */
#include "core/local_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace velmora::core {
namespace {

using testing::NumberedJob;
using testing::number_of;

struct LocalQueueTest : ::testing::Test {
  void push_numbers(LocalQueue& queue, int count) {
    for (int i = 0; i < count; ++i) queue.push(make_ref<NumberedJob>(next++));
  }
  // Carries on across calls, so numbers keep rising over several pushes and the expected order is
  // simply counting up.
  int next = 0;
};

TEST_F(LocalQueueTest, OwnerPopsInFifoOrderAcrossGrowth) {
  LocalQueue queue;
  push_numbers(queue, 200);  // grows 64 -> 128 -> 256
  EXPECT_EQ(queue.len(), 200);
  for (int expected = 0; expected < 200; ++expected) {
    Ref<Job> job = queue.pop();
    ASSERT_TRUE(job);
    EXPECT_EQ(number_of(job), expected);
  }
  EXPECT_FALSE(queue.pop());
  EXPECT_TRUE(queue.is_empty());
}

TEST_F(LocalQueueTest, InterleavedPushAndPopKeepFifoOrderThroughWrapAround) {
  LocalQueue queue;
  int expected = 0;
  // Each round leaves ten more jobs queued, 500 after the last. By the fourth round 90 have been
  // popped and the length reaches 70, so a queue of 64 slots has to grow while its contents wrap
  // past the end.
  for (int round = 0; round < 50; ++round) {
    push_numbers(queue, 40);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(number_of(queue.pop()), expected++);
  }
  while (Ref<Job> job = queue.pop()) ASSERT_EQ(number_of(job), expected++);
  EXPECT_EQ(expected, next);
}

TEST_F(LocalQueueTest, StealersOnEmptyQueueReportEmpty) {
  LocalQueue victim, thief;
  EXPECT_EQ(victim.stealer().steal().outcome, StealOutcome::empty);
  EXPECT_EQ(victim.stealer().steal_batch_and_pop(&thief).outcome, StealOutcome::empty);
}

// The rows fit a steal of half the queue, rounded up and capped at 32, with one of those returned
// directly: 10 queued gives 5 taken and 4 moved, while 500 gives 32 taken and 31 moved.
struct BatchCase {
  int queued;
  int moved;  // into the thief's queue, besides the one it takes
};

class BatchSteal : public LocalQueueTest, public ::testing::WithParamInterface<BatchCase> {};
INSTANTIATE_TEST_SUITE_P(Sizes, BatchSteal,
                         ::testing::Values(BatchCase{1, 0}, BatchCase{2, 0}, BatchCase{3, 1}, BatchCase{10, 4},
                                           BatchCase{63, 31}, BatchCase{64, 31}, BatchCase{500, 31}));

TEST_P(BatchSteal, MovesAboutHalfInOrderAndTakesTheOldest) {
  LocalQueue victim, thief;
  push_numbers(victim, GetParam().queued);
  Stolen stolen = victim.stealer().steal_batch_and_pop(&thief);
  ASSERT_EQ(stolen.outcome, StealOutcome::success);
  EXPECT_EQ(number_of(stolen.job), 0);
  EXPECT_EQ(thief.len(), GetParam().moved);
  EXPECT_EQ(victim.len(), GetParam().queued - GetParam().moved - 1);
  for (int expected = 1; expected <= GetParam().moved; ++expected) EXPECT_EQ(number_of(thief.pop()), expected);
  // With one job queued the steal empties the victim, and there is no next job to look at.
  if (!victim.is_empty()) {
    EXPECT_EQ(number_of(victim.pop()), GetParam().moved + 1);
  }
}

TEST_F(LocalQueueTest, StealWithoutDestinationTakesOne) {
  LocalQueue victim;
  push_numbers(victim, 10);
  Stolen stolen = victim.stealer().steal();
  ASSERT_EQ(stolen.outcome, StealOutcome::success);
  EXPECT_EQ(number_of(stolen.job), 0);
  EXPECT_EQ(victim.len(), 9);
}

TEST(LocalQueueLifetime, JobsOutliveTheOwnerWhileAStealerRemainsAndGoWithTheLast) {
  std::atomic<int> runs{0}, destroyed{0};
  // An optional lets the handle be filled inside the block, outlive the queue there and be dropped
  // at a chosen point.
  std::optional<LocalQueue::Stealer> stealer;
  {
    LocalQueue queue;
    for (int i = 0; i < 5; ++i) queue.push(make_ref<testing::CountingJob>(&runs, &destroyed));
    stealer = queue.stealer();
  }
  EXPECT_EQ(destroyed.load(), 0);
  Stolen stolen = stealer->steal();
  ASSERT_EQ(stolen.outcome, StealOutcome::success);
  stolen.job->run();
  // Drops the last reference to the stolen job, without which the count below would still be 0.
  stolen.job = {};
  EXPECT_EQ(destroyed.load(), 1);
  stealer.reset();
  // The four jobs never stolen are destroyed with the last handle but not run, so the run count
  // stays at 1.
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_EQ(runs.load(), 1);
}

// Every job pushed is taken exactly once while thieves steal in batches into
// their own queues, which also grow, and the owner keeps pushing and popping.
TEST(LocalQueueStress, EveryJobIsTakenExactlyOnceUnderHeavyStealing) {
  const int kJobs = 200000 / testing::kStressScale;
  constexpr int kThieves = 3;
  testing::RunLedger ledger(kJobs);
  LocalQueue owner;
  const LocalQueue::Stealer stealer = owner.stealer();
  std::atomic<bool> owner_done{false};

  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&, t] {
      LocalQueue mine;
      // The flag is tested before emptiness. Once it reads true the owner pushes no more, so a
      // queue then seen empty stays empty and the thief may stop.
      while (!owner_done.load(std::memory_order_acquire) || !stealer.is_empty()) {
        Stolen stolen = t == 0 ? stealer.steal() : stealer.steal_batch_and_pop(&mine);
        if (stolen.outcome == StealOutcome::success) ledger.take(std::move(stolen.job));
        // Drain slowly so our own queue has to grow now and then.
        if (Ref<Job> local = mine.pop()) ledger.take(std::move(local));
      }
      while (Ref<Job> local = mine.pop()) ledger.take(std::move(local));
    });
  }
  for (int i = 0; i < kJobs; ++i) {
    owner.push(ledger.job(i));
    // Popping after every third push makes the owner compete with the thieves for the front while
    // the queue still tends to grow.
    if (i % 3 == 0) {
      if (Ref<Job> job = owner.pop()) ledger.take(std::move(job));
    }
  }
  while (Ref<Job> job = owner.pop()) ledger.take(std::move(job));
  // Set only after the owner has drained its queue; the release pairs with the thieves' acquire
  // load, so they see all its pushes before they decide to stop.
  owner_done.store(true, std::memory_order_release);
  for (auto& thief : thieves) thief.join();

  EXPECT_EQ(ledger.taken(), kJobs);
  EXPECT_EQ(ledger.numbers_not_run_once(), 0);
}

}  // namespace
}  // namespace velmora::core
