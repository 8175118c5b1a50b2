#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/task_job.hpp"
#include "core/worker.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using testing::job_from;
using testing::wait_until;

std::unique_ptr<Runtime> started_pool(std::uint64_t workers) {
  auto runtime = Runtime::create(workers);
  EXPECT_TRUE(wait_until([&] { return runtime->shared().live_worker_count() == workers; }));
  return runtime;
}

class PoolSizes : public ::testing::TestWithParam<std::uint64_t> {};
INSTANTIATE_TEST_SUITE_P(Workers, PoolSizes, ::testing::Values(1, 2, 4));

TEST_P(PoolSizes, JobsFromOutsideAllRun) {
  auto runtime = started_pool(GetParam());
  constexpr int kJobs = 10000;
  std::atomic<int> runs{0};
  for (int i = 0; i < kJobs; ++i) runtime->shared().submit(job_from([&] { runs.fetch_add(1); }));
  EXPECT_TRUE(wait_until([&] { return runs.load() == kJobs; }));
}

TEST_P(PoolSizes, ThousandSubJobsSpawnedInsideAJobAllRun) {
  auto runtime = started_pool(GetParam());
  PoolShared& shared = runtime->shared();
  std::atomic<int> runs{0};
  std::atomic<bool> inside_was_local{false};
  shared.submit(job_from([&] {
    inside_was_local = current_thread_takes_part();
    for (int i = 0; i < 1000; ++i) shared.submit(job_from([&] { runs.fetch_add(1); }));
  }));
  EXPECT_TRUE(wait_until([&] { return runs.load() == 1000; }));
  EXPECT_TRUE(inside_was_local.load());
}

TEST(Pool, ThreadsCarryTheWorkerNameAndLeaveWhenAPrivatePoolIsDestroyed) {
  const int before = testing::count_threads_named("velmora-worker");
  {
    auto runtime = started_pool(3);
    EXPECT_EQ(runtime->worker_count(), 3u);
    EXPECT_EQ(testing::count_threads_named("velmora-worker") - before, 3);
  }
  EXPECT_TRUE(testing::threads_named_gone("velmora-worker", before));
}

// A job that lets a panic escape ends the thread that ran it; the pool is not
// refilled, and what was queued still runs on the remaining threads.
TEST(Pool, EscapedPanicEndsOneThreadAndTheRestStillRun) {
  auto runtime = started_pool(2);
  PoolShared& shared = runtime->shared();
  std::atomic<int> runs{0};
  ::testing::internal::CaptureStderr();
  shared.submit(job_from([&] {
    for (int i = 0; i < 100; ++i) shared.submit(job_from([&] { runs.fetch_add(1); }));
    panic("escaped");
  }));
  EXPECT_TRUE(wait_until([&] { return shared.live_worker_count() == 1; }));
  EXPECT_TRUE(wait_until([&] { return runs.load() == 100; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("thread 'velmora-worker-[01]' panicked: escaped\n"))) << err;
}

// Hands two successors over, then returns or lets a panic escape.
class HandsOverTwo final : public Job {
 public:
  HandsOverTwo(PoolShared& pool, std::atomic<int>& runs, bool then_panic)
      : pool_(pool), runs_(runs), then_panic_(then_panic) {}
  void run() override {
    for (int i = 0; i < 2; ++i) pool_.submit_successor(*this, job_from([&runs = runs_] { runs.fetch_add(1); }));
    if (then_panic_) panic("escaped after handing over");
  }

 private:
  PoolShared& pool_;
  std::atomic<int>& runs_;
  const bool then_panic_;
};

// No successor is lost: the second one, those of a job that no pool thread's
// loop runs (here a registered thread's run_one), and those of a job that then
// lets a panic escape all run.
TEST(Pool, EverySuccessorRunsWhoeverRanItsJobAndHoweverItEnded) {
  auto runtime = started_pool(2);
  PoolShared& shared = runtime->shared();
  std::atomic<int> runs{0};
  {
    auto registration = shared.register_worker_thread(WorkerKind::bilingual);
    shared.submit(make_ref<HandsOverTwo>(shared, runs, false));  // onto this thread's own queue
    while (registration->run_one()) {
    }
  }
  shared.submit(make_ref<HandsOverTwo>(shared, runs, false));
  ::testing::internal::CaptureStderr();
  shared.submit(make_ref<HandsOverTwo>(shared, runs, true));
  EXPECT_TRUE(wait_until([&] { return runs.load() == 6; }));
  EXPECT_TRUE(wait_until([&] { return shared.live_worker_count() == 1; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panicked: escaped after handing over"), std::string::npos) << err;
}

// The idle hook runs on pool threads only: whenever one runs dry, and once
// more after the pool stopped, as the thread leaves.
std::atomic<PoolShared*> g_hooked_pool{nullptr};
std::atomic<int> g_idle_calls{0};
std::atomic<bool> g_idle_call_off_pool{false};
std::atomic<bool> g_idle_call_after_stop{false};

void count_idle_call() noexcept {
  g_idle_calls.fetch_add(1);
  if (!on_pool_thread()) g_idle_call_off_pool = true;
  if (!g_hooked_pool.load()->running()) g_idle_call_after_stop = true;
}

TEST(Pool, IdleHookRunsWhenAPoolThreadRunsDryAndAsItLeaves) {
  EXPECT_FALSE(on_pool_thread());
  auto runtime = started_pool(1);
  g_hooked_pool = &runtime->shared();
  set_pool_idle_hook(&count_idle_call);
  std::atomic<int> calls_during_job{-1};
  std::atomic<bool> job_on_pool_thread{false};
  runtime->shared().submit(job_from([&] {
    job_on_pool_thread = on_pool_thread();
    calls_during_job = g_idle_calls.load();
  }));
  EXPECT_TRUE(wait_until([&] { return calls_during_job.load() >= 0 && g_idle_calls.load() > calls_during_job.load(); }));
  EXPECT_TRUE(job_on_pool_thread.load());
  runtime.reset();  // stops the pool and joins its thread
  set_pool_idle_hook(nullptr);
  EXPECT_TRUE(g_idle_call_after_stop.load());
  EXPECT_FALSE(g_idle_call_off_pool.load());
}

// A binary tree of jobs spawned inside jobs: each node runs exactly once.
TEST_P(PoolSizes, ForkJoinTreeRunsEveryNodeExactlyOnce) {
  auto runtime = started_pool(GetParam());
  PoolShared& shared = runtime->shared();
  const int depth = testing::kStressScale == 1 ? 14 : 10;
  const int nodes = (1 << (depth + 1)) - 1;
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(nodes));
  std::atomic<int> done{0};
  std::function<void(int, int)> spawn_node = [&](int index, int level) {
    shared.submit(job_from([&, index, level] {
      runs[static_cast<std::size_t>(index)].fetch_add(1);
      if (level < depth) {
        spawn_node(2 * index + 1, level + 1);
        spawn_node(2 * index + 2, level + 1);
      }
      done.fetch_add(1);
    }));
  };
  spawn_node(0, 0);
  ASSERT_TRUE(wait_until([&] { return done.load() == nodes; }));
  int wrong = 0;
  for (auto& count : runs) wrong += count.load() != 1;
  EXPECT_EQ(wrong, 0);
}

// Once the pool stops, a pool thread finishes its job and at most 16 local
// follow-ups, then leaves; the rest of its queue moves to the injector, where
// only a registered thread runs it.
TEST(Pool, StoppedThreadRunsSixteenFollowUpsAndHandsTheRestToTheInjector) {
  auto runtime = started_pool(1);
  PoolShared& shared = runtime->shared();
  std::atomic<int> runs{0};
  shared.submit(job_from([&] {
    for (int i = 0; i < 100; ++i) shared.submit(job_from([&] { runs.fetch_add(1); }));
    shared.stop();
  }));
  ASSERT_TRUE(wait_until([&] { return shared.live_worker_count() == 0; }));
  EXPECT_LE(runs.load(), 16);
  // The entry leaves the registry before the queue is handed over, so the
  // moved jobs may reach the injector a moment after the count reads 0.
  auto registration = shared.register_worker_thread(WorkerKind::bilingual);
  EXPECT_TRUE(wait_until([&] {
    registration->run_until_idle();
    return runs.load() >= 100;
  }));
  EXPECT_EQ(runs.load(), 100);
}

}  // namespace
}  // namespace velmora::core
