// What a process keeps of the pool through fork and thread exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <variant>

#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using testing::CountingJob;
using testing::job_from;
using testing::wait_until;

// The child of a fork while every pool thread is busy and jobs are queued:
// it answers with the parent's size, runs none of the parent's jobs, leaves
// an inherited registration inert, and starts a fresh pool on first use.
[[noreturn]] void fork_while_busy() {
  Runtime& parent_runtime = *std::get<Runtime*>(configure_runtime(2));
  std::atomic<bool> gate{false};
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    parent_runtime.shared().submit(job_from([&] {
      blocked.fetch_add(1);
      while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  }
  CHECK_OR_FAIL(wait_until([&] { return blocked.load() == 2; }));
  std::atomic<int> queued_runs{0};
  for (int i = 0; i < 5; ++i) parent_runtime.shared().submit(make_ref<CountingJob>(&queued_runs, nullptr));
  auto registration = parent_runtime.shared().register_worker_thread(WorkerKind::bilingual);
  parent_runtime.shared().submit(make_ref<CountingJob>(&queued_runs, nullptr));  // onto this thread's queue

  const pid_t pid = fork();
  CHECK_OR_FAIL(pid >= 0);
  if (pid == 0) {
    CHECK_OR_FAIL(runtime_if_started() != nullptr && runtime_if_started() != &parent_runtime);
    CHECK_OR_FAIL(runtime_if_started()->worker_count() == 2);
    auto again = configure_runtime(7);
    CHECK_OR_FAIL(std::holds_alternative<AlreadyStarted>(again) && std::get<AlreadyStarted>(again).workers == 2);
    CHECK_OR_FAIL(testing::count_threads_named("velmora-worker") == 0);  // started on first use only
    CHECK_OR_FAIL(!current_thread_takes_part() && !registration->run_one());
    std::atomic<int> child_runs{0};
    for (int i = 0; i < 4; ++i) runtime_instance().shared().submit(make_ref<CountingJob>(&child_runs, nullptr));
    CHECK_OR_FAIL(wait_until([&] { return child_runs.load() == 4; }));
    CHECK_OR_FAIL(wait_until([] { return testing::count_threads_named("velmora-worker") == 2; }));
    registration.reset();  // touches nothing of the parent's pool
    CHECK_OR_FAIL(queued_runs.load() == 0);
    CHECK_OR_FAIL(shutdown_runtime(std::chrono::seconds(20)) == 0);
    std::_Exit(0);
  }
  int status = 0;
  CHECK_OR_FAIL(waitpid(pid, &status, 0) == pid);
  CHECK_OR_FAIL(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  gate = true;
  registration.reset();  // its queued job goes to the injector
  CHECK_OR_FAIL(wait_until([&] { return queued_runs.load() == 6; }));
  testing::finish_child(true, "");
}

TEST(ForkProcess, ChildStartsAFreshPoolOfTheParentsSizeAndRunsNoneOfItsJobs) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a multi-threaded process";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_busy(), ::testing::ExitedWithCode(0), "");
#endif
}

// A registered thread that ends without deregistering: the registration is
// released later on another thread, and the jobs it had queued still run.
TEST(ThreadExit, QueuedJobsOfAThreadThatEndsRegisteredAreNeverStranded) {
  auto runtime = Runtime::create(1);
  std::atomic<bool> gate{false};
  runtime->shared().submit(job_from([&] {
    while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  std::atomic<int> runs{0};
  std::unique_ptr<WorkerRegistration> left_behind;
  std::thread([&] {
    left_behind = runtime->shared().register_worker_thread(WorkerKind::bilingual);
    for (int i = 0; i < 10; ++i) runtime->shared().submit(make_ref<CountingJob>(&runs, nullptr));
  }).join();
  left_behind.reset();  // its entry (and stealer) leave the registry here, on another thread
  gate = true;
  EXPECT_TRUE(wait_until([&] { return runs.load() == 10; }));
}

}  // namespace
}  // namespace velmora::core
