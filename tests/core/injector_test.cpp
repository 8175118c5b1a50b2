/*
 * Tests the shared queue that producers push jobs into and consumers steal from, either one at a
 * time or as a batch that returns the oldest job and moves those behind it into the caller's local
 * queue. The single-threaded tests pin down order, batch size and release of jobs; the stress test
 * races both kinds of steal against several producers and checks the result through a ledger.
 */
#include "core/injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/local_queue.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using testing::NumberedJob;
using testing::number_of;

TEST(Injector, SingleStealsAreFifoAcrossManyBlocks) {
  Injector injector;
  EXPECT_TRUE(injector.is_empty());
  EXPECT_EQ(injector.steal().outcome, StealOutcome::empty);
  for (int i = 0; i < 1000; ++i) injector.push(make_ref<NumberedJob>(i));
  for (int expected = 0; expected < 1000; ++expected) {
    Stolen stolen = injector.steal();
    ASSERT_EQ(stolen.outcome, StealOutcome::success);
    ASSERT_EQ(number_of(stolen.job), expected);
  }
  EXPECT_EQ(injector.steal().outcome, StealOutcome::empty);
  EXPECT_TRUE(injector.is_empty());
}

TEST(Injector, BatchStealMovesUpToThirtyTwoInOrderAndTakesTheOldest) {
  Injector injector;
  for (int i = 0; i < 40; ++i) injector.push(make_ref<NumberedJob>(i));
  LocalQueue mine;
  // Job 0 is returned and jobs 1 to 32 move to the local queue, so 33 of the 40 leave. The next
  // steal returns 33 and moves the remaining six, 34 to 39.
  Stolen stolen = injector.steal_batch_and_pop(&mine);
  ASSERT_EQ(stolen.outcome, StealOutcome::success);
  EXPECT_EQ(number_of(stolen.job), 0);
  ASSERT_EQ(mine.len(), 32);
  for (int expected = 1; expected <= 32; ++expected) EXPECT_EQ(number_of(mine.pop()), expected);
  // Fewer queued than a full batch: all of them.
  stolen = injector.steal_batch_and_pop(&mine);
  EXPECT_EQ(number_of(stolen.job), 33);
  EXPECT_EQ(mine.len(), 6);
  EXPECT_TRUE(injector.is_empty());
}

TEST(Injector, BatchStealsDrainEveryJobInOrderOverBlockBoundaries) {
  Injector injector;
  constexpr int kJobs = 1000;
  for (int i = 0; i < kJobs; ++i) injector.push(make_ref<NumberedJob>(i));
  LocalQueue mine;
  int expected = 0;
  for (;;) {
    Stolen stolen = injector.steal_batch_and_pop(&mine);
    if (stolen.outcome == StealOutcome::empty) break;
    ASSERT_EQ(stolen.outcome, StealOutcome::success);
    ASSERT_EQ(number_of(stolen.job), expected++);
    // Only the upper limit is checked, as a batch may be shorter than 32; order across batches is
    // what must hold.
    ASSERT_LE(mine.len(), 32);
    while (Ref<Job> job = mine.pop()) ASSERT_EQ(number_of(job), expected++);
  }
  EXPECT_EQ(expected, kJobs);
}

TEST(Injector, DestructionReleasesQueuedJobs) {
  std::atomic<int> runs{0}, destroyed{0};
  {
    Injector injector;
    for (int i = 0; i < 150; ++i) injector.push(make_ref<testing::CountingJob>(&runs, &destroyed));
    // The discarded result holds the stolen job's last reference, so each steal destroys one job.
    // The other 80 are left for the injector's destructor, which must release them without running
    // them.
    for (int i = 0; i < 70; ++i) injector.steal();  // frees the first block, starts the second
    EXPECT_EQ(destroyed.load(), 70);
  }
  EXPECT_EQ(destroyed.load(), 150);
  EXPECT_EQ(runs.load(), 0);
}

// Producers and consumers race; consumers with and without local queues.
TEST(InjectorStress, EveryJobIsTakenExactlyOnceWithManyProducersAndConsumers) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  const int kPerProducer = 100000 / testing::kStressScale;
  const int kJobs = kProducers * kPerProducer;
  testing::RunLedger ledger(kJobs);
  Injector injector;
  std::atomic<int> producers_left{kProducers};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) injector.push(ledger.job(p * kPerProducer + i));
      producers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      LocalQueue mine;
      for (;;) {
        // Must be read before the steal. If it were read after, a producer could push its last job
        // and finish between an empty steal and the read, and the consumer would leave with that
        // job still queued.
        const bool producers_finished = producers_left.load(std::memory_order_acquire) == 0;
        Stolen stolen = c == 0 ? injector.steal() : injector.steal_batch_and_pop(&mine);
        if (stolen.outcome == StealOutcome::success) ledger.take(std::move(stolen.job));
        while (Ref<Job> job = mine.pop()) ledger.take(std::move(job));
        // An outcome that is neither success nor empty proves nothing about the queue, so the loop
        // tries again.
        if (stolen.outcome == StealOutcome::empty && producers_finished) break;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(ledger.taken(), kJobs);
  // The total alone could match with one job lost and another taken twice, so the count per number
  // is checked as well.
  EXPECT_EQ(ledger.numbers_not_run_once(), 0);
}

}  // namespace
}  // namespace velmora::core
