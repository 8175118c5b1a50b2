#include "core/blocking.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/lock_handover.hpp"
#include "core/os_thread.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using testing::job_from;
using testing::wait_until;

// A gate that jobs block on (no processor time while closed), as a thread
// blocked in a system call does.
class Gate {
 public:
  void block() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Sets VELMORA_MAX_THREADS for the scope of a test.
class ThreadCapSetting {
 public:
  explicit ThreadCapSetting(const char* value) { setenv("VELMORA_MAX_THREADS", value, 1); }
  ~ThreadCapSetting() { unsetenv("VELMORA_MAX_THREADS"); }
};

class BlockingTest : public ::testing::Test {
 protected:
  void start(std::uint64_t workers) { runtime = Runtime::create(workers); }
  PoolShared& shared() { return runtime->shared(); }
  PoolStats stats() { return collect_stats(shared()); }

  // A job that opens a region of `kind`, says it is inside, and blocks on `gate`.
  void submit_blocked_in_region(RegionKind kind, Gate& gate, std::atomic<int>& inside) {
    shared().submit(job_from([kind, &gate, &inside] {
      BlockingRegion region(kind);
      inside.fetch_add(1);
      gate.block();
    }));
  }

  // Declared before the runtime, so that they outlive the threads that use them.
  Gate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> ran{false};
  std::string ran_on;
  std::unique_ptr<Runtime> runtime;
};

TEST_F(BlockingTest, AJobBlockedInAJudgedRegionGetsAStandInThatRunsTheWaitingWork) {
  start(1);
  std::atomic<int> blocked_thread{0};
  shared().submit(job_from([&] {
    blocked_thread = static_cast<int>(::syscall(SYS_gettid));
    BlockingRegion region(RegionKind::judged);
    inside.fetch_add(1);
    gate.block();
  }));
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); })) << "the queued job waited for the blocked one";
  const PoolStats during = stats();
  EXPECT_EQ(during.stand_ins_started, 1u);
  EXPECT_EQ(during.blocked, 1u);
  EXPECT_EQ(during.threads, 2u);
  EXPECT_EQ(shared().blocking().released_thread_ids(), std::vector<int>{blocked_thread.load()});
  gate.open();
  EXPECT_TRUE(wait_until([&] { return shared().blocking().released_thread_ids().empty(); }))
      << "still listed once it ran again";
}

std::atomic<int> g_releases_told{0};
void count_release() noexcept { g_releases_told.fetch_add(1); }

// Told by the monitor (a judged region) and by the thread itself (a known
// region entered while work waits).
TEST_F(BlockingTest, TheReleaseHookIsToldWhenAThreadGivesItsPlaceUp) {
  g_releases_told = 0;
  Blocking::set_release_hook(&count_release);
  start(1);
  submit_blocked_in_region(RegionKind::judged, gate, inside);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return g_releases_told.load() == 1; }));
  shared().submit(job_from([&] {
    shared().submit(job_from([] {}));
    BlockingRegion region(RegionKind::known);
    inside.fetch_add(1);
    gate.block();
  }));
  EXPECT_TRUE(wait_until([&] { return g_releases_told.load() == 2; }));
  Blocking::set_release_hook(nullptr);
  gate.open();
}

// A sleep is no lock that a running thread hands over: it is judged blocked
// even while another thread of the process computes.
TEST_F(BlockingTest, AJobSleepingInAJudgedRegionGetsAStandInWhileAnotherThreadComputes) {
  start(1);
  std::atomic<bool> stop{false};
  std::thread computing([&] {
    volatile std::uint64_t sink = 0;
    while (!stop.load(std::memory_order_relaxed)) sink = sink + 1;
  });
  shared().submit(job_from([&] {
    BlockingRegion region(RegionKind::judged);
    inside = 1;
    while (inside.load() == 1) std::this_thread::sleep_for(20ms);
  }));
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  EXPECT_EQ(stats().stand_ins_started, 1u);
  inside = 2;
  stop = true;
  computing.join();
}

// A lock that computing threads hand around, standing in for the interpreter
// lock: each takes it, computes a while, lets it go and wants it again. The
// futex words waiters sleep on lie inside the object (a std::mutex's own word).
class HandedAroundLock {
 public:
  AddressRange words() const {
    const auto begin = reinterpret_cast<std::uintptr_t>(&mutex_);
    return {begin, begin + sizeof mutex_};
  }
  // One turn: waits for the lock, computes under it for about `hold`.
  void take_a_turn(std::chrono::microseconds hold) {
    std::lock_guard lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + hold;
    while (std::chrono::steady_clock::now() < end) {
    }
  }

 private:
  std::mutex mutex_;
};

// Threads computing with a HandedAroundLock until destroyed.
class ComputingThreads {
 public:
  ComputingThreads(HandedAroundLock& lock, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &lock] {
        while (!stop_.load(std::memory_order_relaxed)) lock.take_a_turn(200us);
      });
    }
  }
  ~ComputingThreads() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Teaches the core which futex words are lock hand-overs for one test.
class HandOverWords {
 public:
  explicit HandOverWords(std::vector<AddressRange> ranges) { set_lock_handover_waits(std::move(ranges)); }
  ~HandOverWords() { forget_lock_handover_waits(); }
};

// An untimed wait on a condition is a futex wait; once the lock words are
// taught, one on any other word is judged as quickly as a sleep, whoever
// computes. The cautious rule is made endless here, so only that judgement
// can start the stand-in.
TEST_F(BlockingTest, AJobInAnUntimedFutexWaitGetsAStandInWhileOthersComputeWithAHandedAroundLock) {
  start(1);
  shared().blocking().set_cautious_stall(1h);
  HandedAroundLock lock;
  const HandOverWords taught({lock.words()});
  ComputingThreads computing(lock, 2);
  submit_blocked_in_region(RegionKind::judged, gate, inside);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); })) << "the futex wait was not judged blocked";
  EXPECT_EQ(stats().stand_ins_started, 1u);
  gate.open();
}

// The same wait before anything was taught keeps the cautious rule.
TEST_F(BlockingTest, AnUntaughtFutexWaitWhileOthersComputeKeepsTheCautiousRule) {
  start(1);
  shared().blocking().set_cautious_stall(1h);
  HandedAroundLock lock;
  ComputingThreads computing(lock, 2);
  submit_blocked_in_region(RegionKind::judged, gate, inside);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(stats().stand_ins_started, 0u);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

// Jobs that wait for their turn of the handed-around lock, inside judged
// regions, are never judged blocked, with work queued behind them all along.
TEST_F(BlockingTest, ThreadsWaitingForAHandedAroundLockGetNoStandIns) {
  start(2);
  HandedAroundLock lock;
  const HandOverWords taught({lock.words()});
  ComputingThreads computing(lock, 2);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 2; ++i) {
    shared().submit(job_from([&] {
      BlockingRegion region(RegionKind::judged);
      inside.fetch_add(1);
      while (!stop.load()) lock.take_a_turn(200us);
      inside.fetch_sub(1);
    }));
  }
  ASSERT_TRUE(wait_until([&] { return inside.load() == 2; }));
  shared().submit(job_from([&] { ran = true; }));
  std::this_thread::sleep_for(300ms);  // many looks of the monitor, with work waiting
  EXPECT_EQ(stats().stand_ins_started, 0u);
  EXPECT_FALSE(ran.load());
  stop = true;
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  EXPECT_LE(stats().peak_running, 2u);
  EXPECT_TRUE(wait_until([&] { return inside.load() == 0; }));  // done with the lock before it goes
}

// Region entry and exit take no lock the monitor holds: they go on while the
// monitor is stuck in a look (here: while it holds its seats' lock, which is
// what a slow read of /proc would do).
TEST_F(BlockingTest, RegionEntryAndExitNeverWaitForTheMonitor) {
  start(1);
  shared().submit(job_from([&] { ran = true; }));
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));  // the worker has taken its seat
  std::atomic<int> regions{0};
  shared().submit(job_from([&] {
    for (int i = 0; i < 1000; ++i) {
      BlockingRegion region(RegionKind::judged);
      regions.fetch_add(1);
    }
  }));
  {
    const auto held = shared().blocking().hold_monitor_for_test();
    EXPECT_TRUE(wait_until([&] { return regions.load() == 1000; }));
  }
}

TEST_F(BlockingTest, AKnownRegionHandsItsPlaceOverAsSoonAsWorkWaits) {
  start(1);
  // The waiting job is queued first, on the blocking job's own queue.
  shared().submit(job_from([&] {
    shared().submit(job_from([&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran_on = name;
      ran = true;
    }));
    BlockingRegion region(RegionKind::known);
    inside = 1;
    gate.block();
  }));
  EXPECT_TRUE(wait_until([&] { return ran.load() && inside.load() == 1; }));
  EXPECT_EQ(stats().stand_ins_started, 1u);
  EXPECT_EQ(ran_on.rfind("velmora-standin", 0), 0u) << ran_on;
  gate.open();
}

// The stand-in that takes a released thread's place runs the work that
// thread spawned (which it waits for) before the top-level work queued
// earlier in the injector.
TEST_F(BlockingTest, AStandInForAReleasedThreadRunsThatThreadsOwnSubWorkFirst) {
  start(1);
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto record = [&](const char* what) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(what);
  };
  std::atomic<bool> go{false};
  std::atomic<bool> child_done{false};
  std::atomic<bool> parent_done{false};
  shared().submit(job_from([&] {
    inside = 1;
    while (!go.load()) std::this_thread::yield();
    shared().submit(job_from([&] {  // onto this thread's own queue
      record("child");
      child_done = true;
    }));
    {
      BlockingRegion region(RegionKind::known);
      wait_until([&] { return child_done.load(); });
    }
    parent_done = true;  // its last touch of this test's locals
  }));
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  for (int i = 0; i < 8; ++i) shared().submit(job_from([&] { record("top-level"); }));
  go = true;
  // The parent job too: it reads child_done, which must outlive its wait.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 9 && parent_done.load();
  }));
  EXPECT_EQ(order.front(), "child");
}

TEST_F(BlockingTest, AComputingJobInARegionKeepsItsPlaceAndGetsNoStandIn) {
  start(1);
  std::atomic<bool> stop{false};
  std::atomic<bool> computing{false};
  shared().submit(job_from([&] {
    BlockingRegion region(RegionKind::judged);
    computing = true;
    volatile std::uint64_t sink = 0;
    while (!stop.load(std::memory_order_relaxed)) sink = sink + 1;
  }));
  ASSERT_TRUE(wait_until([&] { return computing.load(); }));
  shared().submit(job_from([&] { ran = true; }));
  // Long enough for many looks of the monitor; a computing thread never
  // counts as stalled.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(stats().stand_ins_started, 0u);
  stop = true;
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  EXPECT_LE(stats().peak_running, 1u);
}

TEST_F(BlockingTest, UnmarkedBlockingWorkKeepsItsPlace) {
  start(1);
  std::atomic<bool> blocked{false};
  shared().submit(job_from([&] {
    blocked = true;
    gate.block();
  }));
  ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
  shared().submit(job_from([&] { ran = true; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  EXPECT_EQ(stats().stand_ins_started, 0u);
}

TEST_F(BlockingTest, AStandInGivesItsPlaceBackParksAsASpareAndLeavesAfterItsIdleTime) {
  start(1);
  shared().blocking().set_spare_idle_time(50ms);
  submit_blocked_in_region(RegionKind::known, gate, inside);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  gate.open();
  // Two threads hold places until the stand-in notices the surplus.
  EXPECT_TRUE(wait_until([&] { return stats().threads == 1; }));
  const PoolStats after = stats();
  EXPECT_EQ(after.spares, 0u);
  EXPECT_EQ(after.blocked, 0u);
  EXPECT_TRUE(testing::threads_named_gone("velmora-standin"));
}

TEST_F(BlockingTest, AStandInStillRunningWhenTheBlockedThreadReturnsBecomesASpareAndIsReused) {
  start(1);
  for (int round = 0; round < 2; ++round) {
    gate.close();
    inside = 0;
    ran = false;
    submit_blocked_in_region(RegionKind::known, gate, inside);
    ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
    // The stand-in's job ends only after the blocked thread took its place
    // back: the stand-in then holds a surplus place between jobs.
    shared().submit(job_from([&] {
      ran = true;
      wait_until([&] { return shared().blocking().counts().blocked == 0; });
    }));
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return stats().spares == 1; }));
    EXPECT_EQ(shared().blocking().counts().running, 1u);
  }
  EXPECT_EQ(stats().stand_ins_started, 1u);
}

// A lock that a pool thread may hold while it enters a region (the interpreter
// lock, for a Python task entering blocking()) and that a leaving stand-in
// needs as its thread ends (to free its thread state).
std::mutex g_lock_needed_at_thread_end;
struct NeedsTheLockAtThreadEnd {
  bool touched = false;
  ~NeedsTheLockAtThreadEnd() {
    if (touched) std::lock_guard lock(g_lock_needed_at_thread_end);
  }
};
thread_local NeedsTheLockAtThreadEnd t_needs_the_lock;

// Entering a region while holding that lock must not wait for a stand-in
// that is ending and waits for the lock: nobody joins a thread there.
TEST_F(BlockingTest, EnteringARegionNeverWaitsForALeavingStandIn) {
  start(1);
  shared().blocking().set_spare_idle_time(1ms);
  std::atomic<bool> entered{false};
  shared().submit(job_from([&] {
    {
      BlockingRegion region(RegionKind::known);
      inside = 1;
      gate.block();
    }
    std::lock_guard lock(g_lock_needed_at_thread_end);
    // Back in its place: the stand-in's place is surplus, so it retires and,
    // as its thread ends, waits for the lock held here.
    wait_until([&] { return shared().blocking().counts().threads == 1; });
    shared().submit(job_from([] {}));  // work waits: the region hands its place over at entry
    BlockingRegion region(RegionKind::known);
    entered = true;
  }));
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] {  // runs on the stand-in
    t_needs_the_lock.touched = true;
    ran = true;
  }));
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  gate.open();
  EXPECT_TRUE(wait_until([&] { return entered.load(); })) << "the region's entry waited for the leaving stand-in";
}

TEST_F(BlockingTest, AtTheThreadCapWorkWaitsAndStillRuns) {
  const ThreadCapSetting cap("2");
  start(1);
  for (int i = 0; i < 3; ++i) submit_blocked_in_region(RegionKind::known, gate, inside);
  // The worker and one stand-in block; the third job waits at the cap.
  ASSERT_TRUE(wait_until([&] { return inside.load() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(stats().threads, 2u);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return inside.load() == 3; }));
  EXPECT_LE(stats().threads, 2u);
}

TEST_F(BlockingTest, TheThreadCapIsReadAsStrictlyAsTheWorkerCount) {
  for (const char* malformed : {"many", " -5", "-5", "6 threads", "0x10"}) {
    SCOPED_TRACE(malformed);
    const ThreadCapSetting cap(malformed);
    EXPECT_EQ(resolve_thread_cap(4), kDefaultThreadCap);
    EXPECT_EQ(resolve_thread_cap(kDefaultThreadCap + 8), kDefaultThreadCap + 8);
  }
  const ThreadCapSetting cap(" +6 ");
  EXPECT_EQ(resolve_thread_cap(4), 6u);
  EXPECT_EQ(resolve_thread_cap(8), 8u);  // never below the workers
}

TEST_F(BlockingTest, RegionsNestAndAKnownOneInsideAJudgedOneTakesThePlaceBack) {
  start(1);
  std::atomic<int> stage{0};
  shared().submit(job_from([&] {
    const std::uint64_t outer = enter_blocking_region(RegionKind::judged);
    {
      shared().submit(job_from([&] { ran = true; }));
      BlockingRegion inner(RegionKind::known);
      stage = 1;
      gate.block();
    }
    // Back from the known region: running again, holding a place.
    stage = 2;
    while (stage.load() != 3) std::this_thread::yield();
    leave_blocking_region(outer);
    leave_blocking_region(outer);  // stale: does nothing
  }));
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  gate.open();
  ASSERT_TRUE(wait_until([&] { return stage.load() == 2; }));
  EXPECT_EQ(stats().blocked, 0u);
  stage = 3;
  EXPECT_TRUE(wait_until([&] { return shared().blocking().counts().in_regions == 0; }));
}

// A loop of steps keeps one region open: after a step in which it blocked it
// learns it was released, and renewing the region takes its place back.
TEST_F(BlockingTest, ARegionKeptAcrossStepsSaysItWasReleasedAndRenewingTakesThePlaceBack) {
  start(1);
  std::atomic<int> stage{0};
  std::atomic<bool> released_at_entry{true}, released_after_blocking{false}, released_after_renewal{true};
  shared().submit(job_from([&] {
    BlockingRegion region(RegionKind::judged);
    released_at_entry = region.released();
    inside = 1;
    gate.block();
    released_after_blocking = region.released();
    region.renew();
    released_after_renewal = region.released();
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    stage = 3;  // its last use of the test's locals
  }));
  ASSERT_TRUE(wait_until([&] { return inside.load() == 1; }));
  shared().submit(job_from([&] { ran = true; }));
  ASSERT_TRUE(wait_until([&] { return ran.load(); })) << "one worker: only a stand-in runs it";
  gate.open();
  ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }));
  EXPECT_FALSE(released_at_entry.load());
  EXPECT_TRUE(released_after_blocking.load());
  EXPECT_FALSE(released_after_renewal.load());
  EXPECT_EQ(stats().blocked, 0u);
  EXPECT_EQ(shared().blocking().counts().in_regions, 1u);
  stage = 2;
  EXPECT_TRUE(wait_until([&] { return stage.load() == 3; }));
}

TEST_F(BlockingTest, RegionsOffAPoolThreadDoNothing) {
  start(1);
  EXPECT_EQ(enter_blocking_region(RegionKind::known), 0u);
  leave_blocking_region(0);
  auto registration = shared().register_worker_thread(WorkerKind::bilingual);
  EXPECT_EQ(enter_blocking_region(RegionKind::known), 0u);
  BlockingRegion region(RegionKind::judged);
  region.renew();
  EXPECT_FALSE(region.released());
  EXPECT_EQ(shared().blocking().counts().in_regions, 0u);
}

TEST_F(BlockingTest, ARegionLeftOpenByItsJobIsClosedWhenTheJobEnds) {
  start(1);
  std::atomic<bool> opened{false};
  shared().submit(job_from([&] {
    enter_blocking_region(RegionKind::judged);
    opened = true;
  }));
  ASSERT_TRUE(wait_until([&] { return opened.load(); }));
  EXPECT_TRUE(wait_until([&] { return shared().blocking().counts().in_regions == 0; }));
}

TEST_F(BlockingTest, StoppingThePoolWithAThreadStillBlockedEndsEveryThreadOnceItReturns) {
  start(2);
  for (int i = 0; i < 3; ++i) submit_blocked_in_region(RegionKind::known, gate, inside);
  ASSERT_TRUE(wait_until([&] { return inside.load() == 3; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  runtime.reset();  // stops, then joins workers, stand-ins and the monitor
  opener.join();
  EXPECT_TRUE(testing::threads_named_gone("velmora-standin"));
  EXPECT_TRUE(testing::threads_named_gone("velmora-monitor"));
}

// Every job runs exactly once while jobs block in regions at random and
// stand-ins come and go.
TEST_F(BlockingTest, StressEveryJobRunsOnceWhileThreadsBlockAndStandInsComeAndGo) {
  start(2);
  shared().blocking().set_spare_idle_time(1ms);
  const int jobs = 4000 / testing::kStressScale;
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(jobs));
  std::atomic<int> left{jobs};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 2; ++t) {
    submitters.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = t; i < jobs; i += 2) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        shared().submit(job_from([&, i, kind] {
          if (kind == 0) {
            BlockingRegion region(RegionKind::known);
            std::this_thread::sleep_for(200us);
          } else if (kind == 1) {
            BlockingRegion region(RegionKind::judged);
            std::this_thread::sleep_for(1ms);
          }
          runs[static_cast<std::size_t>(i)].fetch_add(1);
          left.fetch_sub(1);
        }));
      }
    });
  }
  for (std::thread& s : submitters) s.join();
  ASSERT_TRUE(wait_until([&] { return left.load() == 0; }));
  int not_once = 0;
  for (const auto& count : runs) not_once += count.load() != 1;
  EXPECT_EQ(not_once, 0);
  EXPECT_LE(stats().threads, shared().blocking().thread_cap());
}

}  // namespace
}  // namespace velmora::core
