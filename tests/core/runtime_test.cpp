// The process-wide Runtime. Each case needs a fresh process: it runs as a
// death test in the threadsafe style (the test binary re-executed for just
// that statement) and reports success by exiting with status 0.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "core/pool.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using Clock = std::chrono::steady_clock;
using testing::job_from;
using testing::wait_until;

class RuntimeProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeProcess, ConfigureStartsOncePublishedAndReportsTheSizeAfterwards) {
  EXPECT_EXIT(
      {
        CHECK_OR_FAIL(runtime_if_started() == nullptr);
        auto first = configure_runtime(3);
        CHECK_OR_FAIL(std::holds_alternative<Runtime*>(first));
        Runtime* runtime = std::get<Runtime*>(first);
        CHECK_OR_FAIL(runtime->worker_count() == 3);
        CHECK_OR_FAIL(runtime_if_started() == runtime && &runtime_instance() == runtime);
        CHECK_OR_FAIL(wait_until([&] { return runtime->shared().live_worker_count() == 3; }));
        auto again = configure_runtime(3);
        CHECK_OR_FAIL(std::holds_alternative<AlreadyStarted>(again) && std::get<AlreadyStarted>(again).workers == 3);
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeProcess, RuntimeInstanceUsesTheEnvironmentAndAnExplicitCountWins) {
  EXPECT_EXIT(
      {
        setenv("VELMORA_WORKERS", " 5 ", 1);
        CHECK_OR_FAIL(resolve_worker_count(2) == 2);
        CHECK_OR_FAIL(resolve_worker_count(0) == 5);
        CHECK_OR_FAIL(runtime_instance().worker_count() == 5);
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeProcess, InvalidEnvironmentValueWarnsOnceAndUsesTheDefault) {
  EXPECT_EXIT(
      {
        setenv("VELMORA_WORKERS", "6 workers", 1);
        CHECK_OR_FAIL(runtime_instance().worker_count() == default_worker_count());
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0),
      "^velmora: ignoring VELMORA_WORKERS=\"6 workers\"; expected a positive integer \\(using the default worker "
      "count\\)\n$");
}

TEST_F(RuntimeProcess, ShutdownBeforeStartLeavesAStoppedPoolThatNeverStarts) {
  EXPECT_EXIT(
      {
        setenv("VELMORA_WORKERS", "5", 1);
        CHECK_OR_FAIL(shutdown_runtime(std::chrono::milliseconds(500)) == 0);
        Runtime* stopped = runtime_if_started();
        CHECK_OR_FAIL(stopped != nullptr && stopped->worker_count() == 5 && !stopped->shared().running());
        auto configured = configure_runtime(2);
        CHECK_OR_FAIL(std::holds_alternative<AlreadyStarted>(configured) &&
                      std::get<AlreadyStarted>(configured).workers == 5);
        CHECK_OR_FAIL(&runtime_instance() == stopped && !stopped->shared().running());
        CHECK_OR_FAIL(shutdown_runtime(std::chrono::milliseconds(500)) == 0);  // a second call is harmless
        CHECK_OR_FAIL(testing::count_threads_named("velmora-worker") == 0);
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeProcess, ShutdownWithOnlyPoolThreadsReturnsOnceTheyHaveLeft) {
  EXPECT_EXIT(
      {
        Runtime& runtime = *std::get<Runtime*>(configure_runtime(3));
        CHECK_OR_FAIL(wait_until([&] { return runtime.shared().live_worker_count() == 3; }));
        // A long bound, so that returning well before it shows the wait ended
        // because the threads left, not because the time ran out.
        const auto start = Clock::now();
        CHECK_OR_FAIL(shutdown_runtime(std::chrono::seconds(20)) == 0);
        CHECK_OR_FAIL(Clock::now() - start < std::chrono::seconds(10));
        // Never joined, but every pool thread ends on its own.
        CHECK_OR_FAIL(wait_until([] { return testing::count_threads_named("velmora-worker") == 0; }));
        CHECK_OR_FAIL(runtime_if_started() == &runtime && runtime.worker_count() == 3);
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// A registered thread keeps shutdown waiting for its whole bound.
TEST_F(RuntimeProcess, ShutdownWaitsOnlyForRegisteredThreads) {
  EXPECT_EXIT(
      {
        Runtime& runtime = *std::get<Runtime*>(configure_runtime(2));
        CHECK_OR_FAIL(wait_until([&] { return runtime.shared().live_worker_count() == 2; }));
        auto registration = runtime.shared().register_worker_thread(WorkerKind::bilingual);
        auto start = Clock::now();
        CHECK_OR_FAIL(shutdown_runtime(std::chrono::milliseconds(500)) == 1);
        const auto waited = Clock::now() - start;
        CHECK_OR_FAIL(waited >= std::chrono::milliseconds(500) && waited < std::chrono::seconds(10));
        CHECK_OR_FAIL(!runtime.shared().running());

        // Work queued after the stop is run only by the registered thread.
        std::atomic<int> runs{0};
        std::thread([&] { runtime.shared().submit(job_from([&] { runs.fetch_add(1); })); }).join();
        CHECK_OR_FAIL(registration->run_one() && runs.load() == 1);

        registration.reset();
        start = Clock::now();
        CHECK_OR_FAIL(shutdown_runtime(std::chrono::seconds(20)) == 0);
        CHECK_OR_FAIL(Clock::now() - start < std::chrono::seconds(10));
        CHECK_OR_FAIL(runtime_if_started() == &runtime);
        testing::finish_child(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// Two threads configure different sizes at the same moment.
[[noreturn]] void race_two_configures() {
  std::atomic<bool> go{false};
  std::variant<Runtime*, AlreadyStarted> results[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = configure_runtime(static_cast<std::uint64_t>(2 + i));
    });
  }
  go = true;
  for (auto& racer : racers) racer.join();
  const int winners = std::holds_alternative<Runtime*>(results[0]) + std::holds_alternative<Runtime*>(results[1]);
  CHECK_OR_FAIL(winners == 1);
  const std::uint64_t size = runtime_instance().worker_count();
  for (auto& result : results) {
    if (auto* lost = std::get_if<AlreadyStarted>(&result)) CHECK_OR_FAIL(lost->workers == size);
  }
  // The loser's threads are gone; the winner's are all alive. Each thread
  // names itself once it runs, so the count may still be climbing to `size`;
  // a surviving loser thread would keep it above.
  CHECK_OR_FAIL(testing::wait_until(
      [&] { return testing::count_threads_named("velmora-worker") == static_cast<int>(size); }));
  testing::finish_child(true, "");
}

TEST_F(RuntimeProcess, ConfigureRaceHasOneWinnerAndTheLoserJoinsItsThreads) {
  EXPECT_EXIT(race_two_configures(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::core
