#include "core/sleep.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/local_worker.hpp"
#include "core/os_thread.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/worker.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

// Runs one job found from the calling pool thread's registration, if any.
bool run_one_job_here() {
  LocalWorker* local = current_local_worker();
  if (local == nullptr) return false;
  const std::shared_ptr<WorkerContext> owner = local->owner;  // the job may replace the slot
  Ref<Job> job = find_job(*owner);
  if (!job) return false;
  job->run();
  return true;
}

using Ids = std::vector<std::uint64_t>;
using Clock = Parker::Clock;
using testing::job_from;
using testing::wait_until;

// Keeps the calling thread on one processor while it lives.
class PinnedTo {
 public:
  explicit PinnedTo(int cpu) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
  }
  ~PinnedTo() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  // The processors the thread was allowed before.
  const cpu_set_t& allowed_before() const { return saved_; }

 private:
  cpu_set_t saved_{};
};

// The state machine alone, on one thread: which transitions wake whom. The
// thread stays on one processor, so the choice of sleeper is the most recent.
class SleepTest : public ::testing::Test {
 protected:
  // A thread `id` that searched in vain and is now listed as asleep.
  std::shared_ptr<Parker> asleep(std::uint64_t id) {
    auto parker = std::make_shared<Parker>();
    sleep.start_searching();
    EXPECT_TRUE(sleep.prepare_to_sleep(id, parker));
    return parker;
  }
  // With a token a park returns at once (consuming it); without one the
  // bounded park runs out.
  static bool has_token(Parker& parker) {
    const auto start = Clock::now();
    parker.park_until(start + std::chrono::milliseconds(200));
    return Clock::now() - start < std::chrono::milliseconds(150);
  }

  PinnedTo here{OsThread::current_cpu()};
  Sleep sleep;
};

TEST_F(SleepTest, NewWorkWakesTheMostRecentSleeperAndABurstWakesNoMore) {
  auto first = asleep(1);
  auto second = asleep(2);
  for (int push = 0; push < 100; ++push) sleep.notify_new_work();
  EXPECT_EQ(sleep.sleeping_ids(), (Ids{1}));
  EXPECT_EQ(sleep.searching_count(), 1u);  // the woken one searches
  EXPECT_TRUE(has_token(*second));
  EXPECT_FALSE(has_token(*first));
}

TEST_F(SleepTest, NewWorkWithNobodyAsleepChangesNothing) {
  sleep.notify_new_work();
  sleep.start_searching();
  sleep.notify_new_work();
  EXPECT_FALSE(sleep.stop_searching());
  EXPECT_EQ(sleep.sleeping_count(), 0u);
  EXPECT_EQ(sleep.searching_count(), 0u);
}

// Only the last searcher to leave while others sleep owes a hand-over; the
// pushes made while threads searched wake nobody.
TEST_F(SleepTest, OnlyTheLastSearcherLeavingWhileOthersSleepOwesAHandOver) {
  auto sleeper = asleep(7);
  sleep.start_searching();
  sleep.start_searching();
  for (int push = 0; push < 10; ++push) sleep.notify_new_work();
  EXPECT_FALSE(sleep.stop_searching());
  EXPECT_TRUE(sleep.stop_searching());
  EXPECT_FALSE(has_token(*sleeper));
  EXPECT_EQ(sleep.sleeping_count(), 1u);

  EXPECT_TRUE(sleep.wake_one());
  EXPECT_FALSE(sleep.stop_searching());  // nobody left asleep
}

// Whatever happened while a thread was listed, it ends as a searcher after
// its park, and as neither once it took a job.
TEST_F(SleepTest, CountsStayExactAcrossWakeUpsThatRaceWithTheLastSearch) {
  auto parker = asleep(4);
  EXPECT_TRUE(sleep.wake_one());           // chosen before it parked
  sleep.cancel_sleep(4);                   // ...but its last search found a job
  EXPECT_EQ(sleep.sleeping_count() + sleep.searching_count(), 0u);

  asleep(4);
  EXPECT_FALSE(sleep.cancel_sleep(4));     // found a job, nobody had chosen it, nobody else asleep
  EXPECT_EQ(sleep.sleeping_count() + sleep.searching_count(), 0u);

  asleep(4);
  sleep.resume_after_park(4);              // a spurious return, or wake_all
  EXPECT_EQ(sleep.searching_count(), 1u);
  EXPECT_TRUE(sleep.sleeping_ids().empty());
  EXPECT_TRUE(sleep.prepare_to_sleep(4, parker));
  EXPECT_TRUE(sleep.wake_one());
  sleep.resume_after_park(4);              // woken: the waker counted it already
  EXPECT_EQ(sleep.searching_count(), 1u);
  EXPECT_EQ(sleep.sleeping_count(), 0u);
}

// A napper is listed like a sleeper (only its park has a deadline), so new
// work wakes it rather than waiting for its nap to end.
TEST_F(SleepTest, NewWorkWakesANapper) {
  auto parker = std::make_shared<Parker>();
  sleep.start_searching();
  EXPECT_TRUE(sleep.prepare_to_nap(9, parker));
  EXPECT_EQ(sleep.sleeping_count(), 1u);
  EXPECT_EQ(sleep.searching_count(), 0u);
  sleep.notify_new_work();
  EXPECT_TRUE(has_token(*parker));
  sleep.resume_after_park(9);
  EXPECT_EQ(sleep.searching_count(), 1u);
  EXPECT_EQ(sleep.sleeping_count(), 0u);
}

// A waker prefers a sleeper that fell asleep on another processor than its
// own, which its own work keeps busy.
TEST_F(SleepTest, AWakerPrefersASleeperFromAnotherProcessor) {
  const cpu_set_t& allowed = here.allowed_before();
  if (!CPU_ISSET(0, &allowed) || !CPU_ISSET(1, &allowed)) GTEST_SKIP() << "needs processors 0 and 1";
  std::shared_ptr<Parker> elsewhere, on_ours;
  {
    PinnedTo cpu0(0);
    elsewhere = asleep(1);
  }
  PinnedTo cpu1(1);
  on_ours = asleep(2);
  sleep.notify_new_work();
  EXPECT_EQ(sleep.sleeping_ids(), (Ids{2}));
  EXPECT_TRUE(has_token(*elsewhere));
  EXPECT_TRUE(sleep.wake_one());  // only ours is left: it is chosen
  EXPECT_TRUE(has_token(*on_ours));
}

TEST_F(SleepTest, WakeOneWakesASleeperEvenWhileSomeoneSearches) {
  auto sleeper = asleep(5);
  sleep.start_searching();
  EXPECT_TRUE(sleep.wake_one());
  EXPECT_TRUE(has_token(*sleeper));
  EXPECT_FALSE(sleep.wake_one());
}

// Whether all `threads` of the pool went to sleep for good: listed, and still
// listed once any naps they were taking have run out.
bool all_asleep(PoolShared& shared, std::uint64_t threads) {
  if (!wait_until([&] { return shared.sleep().sleeping_count() == threads; })) return false;
  std::this_thread::sleep_for(kNapsBeforeSleep * (kSpinBeforeNap + kNap) + std::chrono::milliseconds(2));
  return wait_until([&] { return shared.sleep().sleeping_count() == threads; });
}

// A pool left alone goes fully to sleep, and a job spawned inside it then
// wakes a sleeper that steals it while its spawner blocks.
TEST(SleepingPool, IdleThreadsAllSleepAndALocalPushWakesOne) {
  auto runtime = Runtime::create(3);
  PoolShared& shared = runtime->shared();
  ASSERT_TRUE(all_asleep(shared, 3));
  std::atomic<bool> child_ran{false};
  std::atomic<bool> parent_saw_child{false};
  shared.submit(job_from([&] {
    shared.submit(job_from([&] { child_ran = true; }));
    parent_saw_child = wait_until([&] { return child_ran.load(); });  // does not run it itself
  }));
  EXPECT_TRUE(wait_until([&] { return parent_saw_child.load(); }));
  EXPECT_TRUE(all_asleep(shared, 3));
  EXPECT_EQ(shared.sleep().searching_count(), 0u);
}

// A job that hands itself over as its own successor until it has run `steps`
// times, noting the threads it ran on and the fewest sleepers any run saw.
class SuccessorChain final : public Job {
 public:
  SuccessorChain(PoolShared& pool, int steps) : pool_(pool), steps_(steps) {}

  void run() override {
    fewest_sleeping = std::min(fewest_sleeping, pool_.sleep().sleeping_count());
    if (runs == 0) first_thread = std::this_thread::get_id();
    on_other_threads += std::this_thread::get_id() != first_thread;
    if (++runs < steps_) {
      pool_.submit_successor(*this, Ref<Job>::share(this));
    } else {
      done = true;
    }
  }

  // Written by the step that runs; each step happens after the previous one.
  int runs = 0;
  int on_other_threads = 0;
  std::thread::id first_thread;
  std::uint64_t fewest_sleeping = UINT64_MAX;
  std::atomic<bool> done{false};

 private:
  PoolShared& pool_;
  const int steps_;
};

// The successor of a running job costs no wake-up: the thread that ran the
// job takes it, while the others sleep on.
TEST(SleepingPool, AJobsSuccessorRunsOnItsThreadAndWakesNobody) {
  auto runtime = Runtime::create(3);
  PoolShared& shared = runtime->shared();
  ASSERT_TRUE(all_asleep(shared, 3));
  auto chain = make_ref<SuccessorChain>(shared, 100000 / testing::kStressScale);
  shared.submit(Ref<Job>::share(chain.get()));  // from outside: wakes one thread
  ASSERT_TRUE(wait_until([&] { return chain->done.load(); }));
  EXPECT_EQ(chain->on_other_threads, 0);
  EXPECT_EQ(chain->fewest_sleeping, 2u);
}

// Jobs that each block until all of them run: every thread must be woken,
// whether the burst comes from outside or is spawned by one of the jobs.
class EveryThreadWoken : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SpawnedInside, EveryThreadWoken, ::testing::Bool());

TEST_P(EveryThreadWoken, ForABurstOfJobsThatWaitForEachOther) {
  constexpr int kWorkers = 4;
  auto runtime = Runtime::create(kWorkers);
  PoolShared& shared = runtime->shared();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(all_asleep(shared, kWorkers));
    std::atomic<int> started{0};
    std::atomic<int> met{0};  // blockers that saw all of them start
    std::atomic<int> finished{0};
    auto blocker = [&] {
      started.fetch_add(1);
      if (wait_until([&] { return started.load() == kWorkers; }, std::chrono::seconds(10))) met.fetch_add(1);
      finished.fetch_add(1);
    };
    if (GetParam()) {
      shared.submit(job_from([&] {
        for (int i = 1; i < kWorkers; ++i) shared.submit(job_from(blocker));
        blocker();
      }));
    } else {
      for (int i = 0; i < kWorkers; ++i) shared.submit(job_from(blocker));
    }
    ASSERT_TRUE(wait_until([&] { return finished.load() == kWorkers; })) << "round " << round;
    ASSERT_EQ(met.load(), kWorkers) << "a thread stayed asleep in round " << round;
  }
}

// Bursts spawned inside the pool and from outside, separated by idle gaps
// long enough for workers to fall asleep. Every spawner blocks until its
// burst has run without running any of it, so each burst depends on sleepers
// being woken; a wait that lasts seconds is a lost wake-up.
TEST(SleepingPool, BurstsWithIdleGapsRunExactlyOnceAndNeverWaitOnSleepers) {
  constexpr int kWorkers = 4;
  constexpr int kBurst = 8;
  const int rounds = 300 / testing::kStressScale;
  constexpr auto kStall = std::chrono::seconds(5);
  auto runtime = Runtime::create(kWorkers);
  PoolShared& shared = runtime->shared();
  // Two outside threads and one registered thread take up to `rounds` turns
  // each (fewer once a stall was seen).
  testing::RunLedger ledger(3 * rounds * kBurst);
  std::atomic<int> next_number{0};
  std::atomic<int> stalls{0};
  std::atomic<int> sleepers_at_stall{-1};

  // Pushes one burst from the calling thread, then waits for it to run.
  auto burst_and_wait = [&] {
    const int first = next_number.fetch_add(kBurst);
    auto left = std::make_shared<std::atomic<int>>(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      shared.submit(job_from([&ledger, left, number = first + i] {
        ledger.take(ledger.job(number));
        left->fetch_sub(1);
      }));
    }
    if (!wait_until([&] { return left->load() == 0; }, kStall)) {
      stalls.fetch_add(1);
      sleepers_at_stall = static_cast<int>(shared.sleep().sleeping_count());
      // Run the burst here, so that the ledger still completes.
      wait_until([&] { return run_one_job_here(), left->load() == 0; });
    }
  };
  auto gap = [](std::mt19937& rng) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
  };

  std::vector<std::thread> spawners;
  for (int t = 0; t < 2; ++t) {
    // From outside: each turn submits a job that pushes its burst locally.
    spawners.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int r = 0; r < rounds && stalls.load() == 0; ++r) {
        std::atomic<bool> turn_done{false};
        shared.submit(job_from([&] {
          burst_and_wait();
          turn_done = true;
        }));
        wait_until([&] { return turn_done.load(); });
        gap(rng);
      }
    });
  }
  spawners.emplace_back([&] {
    // A registered thread: its pushes stay on its own queue.
    auto registration = shared.register_worker_thread(WorkerKind::bilingual);
    std::mt19937 rng(7);
    for (int r = 0; r < rounds && stalls.load() == 0; ++r) {
      burst_and_wait();
      gap(rng);
    }
  });
  for (std::thread& spawner : spawners) spawner.join();

  EXPECT_EQ(stalls.load(), 0) << "a burst waited " << kStall.count() << " s with " << sleepers_at_stall.load()
                              << " workers asleep";
  const int pushed = next_number.load();
  EXPECT_EQ(ledger.taken(), pushed);
  // Numbers never handed out count as not run once; none is when all went well.
  EXPECT_EQ(ledger.numbers_not_run_once(), 3 * rounds * kBurst - pushed);
}

}  // namespace
}  // namespace velmora::core
