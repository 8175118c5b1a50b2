/*
 * Checks that a job made by spawn_task runs its body once, releases it, and keeps what the body
 * throws from leaving the job. ProbeBody reports through counters that the test owns, so they stay
 * readable after the body is gone. The fixture creates a runtime with 0 workers and registers the
 * test thread, so a job waits until the test calls run_one or run_until_idle. The last test uses 2
 * workers and polls the counters instead.
 */
#include "core/task_job.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

// A body that records its run and its destruction, then does `action`.
class ProbeBody final : public TaskBody {
 public:
  ProbeBody(std::atomic<int>& runs, std::atomic<int>& destroyed, std::function<void()> action = {})
      : runs_(runs), destroyed_(destroyed), action_(std::move(action)) {}
  ~ProbeBody() override { destroyed_.fetch_add(1); }
  void run() override {
    // Counted before the action, so a body that throws still counts as a run.
    runs_.fetch_add(1);
    if (action_) action_();
  }

 private:
  std::atomic<int>& runs_;
  std::atomic<int>& destroyed_;
  std::function<void()> action_;
};

class TaskJobTest : public ::testing::Test {
 protected:
  // Spawns from a registered test thread, so the job waits on its queue.
  void spawn(std::function<void()> action = {}) {
    spawn_task(runtime->shared(), std::make_unique<ProbeBody>(runs, destroyed, std::move(action)));
  }

  std::atomic<int> runs{0}, destroyed{0};  // outlive the pool and its queued jobs
  std::unique_ptr<Runtime> runtime = Runtime::create(0);
  // Declared last, so it is destroyed first: the registration ends while the runtime still exists.
  std::unique_ptr<WorkerRegistration> registration = runtime->shared().register_worker_thread(WorkerKind::native);
};

TEST_F(TaskJobTest, BodyRunsOnceAndIsReleasedAfterItsRun) {
  spawn();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_TRUE(registration->run_one());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(registration->run_one());
}

struct FailureCase {
  // Becomes the suffix of the test's name, so it must be unique and alphanumeric.
  const char* name;
  std::function<void()> fail;
  std::string report;  // expected on standard error, exactly once
};

class TaskJobFailure : public TaskJobTest, public ::testing::WithParamInterface<FailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Kinds, TaskJobFailure,
    ::testing::Values(FailureCase{"Panic", [] { panic("body gave up"); }, "panicked: body gave up\n"},
                      FailureCase{"StdException", [] { throw std::runtime_error("disk on fire"); },
                                  "panicked: disk on fire\n"},
                      FailureCase{"ForeignThrow", [] { throw 42; }, "panicked: unknown C++ exception\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(TaskJobFailure, IsContainedAtTheJobBoundaryAndReportedOnce) {
  // The report names the thread by its operating-system name here.
  char own_name[16] = {};
  // Sixteen bytes hold the longest Linux thread name and its terminator.
  pthread_getname_np(pthread_self(), own_name, sizeof own_name);
  pthread_setname_np(pthread_self(), "task-tester");
  spawn(GetParam().fail);
  // A plain body shares the queue, so both counters reach 2 only if run_until_idle gets through
  // both jobs.
  spawn();
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(registration->run_until_idle());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compares the whole output, so a second report would fail too. For "Panic" it is "thread
  // 'task-tester' panicked: body gave up" and a newline.
  EXPECT_EQ(err, "thread 'task-tester' " + GetParam().report);
  EXPECT_EQ(runs.load(), 2);  // the next job still ran
  EXPECT_EQ(destroyed.load(), 2);
  pthread_setname_np(pthread_self(), own_name);
}

TEST_F(TaskJobTest, JobReleasedWithoutRunningDestroysItsBodyUnrun) {
  spawn();
  registration.reset();    // the job moves to the injector
  runtime.reset();         // and goes with the pool
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(TaskJobOnPool, PanickingBodiesDoNotReduceLiveWorkers) {
  constexpr std::uint64_t kWorkers = 2;
  auto runtime = Runtime::create(kWorkers);
  PoolShared& shared = runtime->shared();
  // Start from a full pool, or the later comparison with kWorkers would prove nothing.
  ASSERT_TRUE(testing::wait_until([&] { return shared.live_worker_count() == kWorkers; }));
  std::atomic<int> runs{0}, destroyed{0};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    spawn_task(shared, std::make_unique<ProbeBody>(runs, destroyed, [] { panic("boom"); }));
  }
  // Waits for destruction rather than for runs, because a body counts its run before it panics.
  EXPECT_TRUE(testing::wait_until([&] { return destroyed.load() == 20; }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shared.live_worker_count(), kWorkers);
  spawn_task(shared, std::make_unique<ProbeBody>(runs, destroyed));
  // 20 panicking runs plus this one make 21.
  EXPECT_TRUE(testing::wait_until([&] { return runs.load() == 21; }));
}

}  // namespace
}  // namespace velmora::core
