// Registering threads, running queued work by hand and deregistering, on
// private pools (a pool of 0 threads keeps everything on the test thread).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

using testing::job_from;

// With no pool threads, queued jobs stay put until a test runs them, and log needs no lock because
// the jobs that append to it run on the test thread.
class RegistrationTest : public ::testing::Test {
 protected:
  // Submits a job that appends `name` to the run log.
  void submit_logged(const std::string& name) {
    // The name is copied into the job, which may run long after the caller's string is gone.
    shared().submit(job_from([this, name] { log.push_back(name); }));
  }
  // Takes every job out of the injector, oldest first, and runs it here.
  int drain_injector() {
    int count = 0;
    // Stops at the first outcome other than success, so the returned count is exact only while no
    // other thread is stealing.
    for (Stolen s = shared().injector().steal(); s.outcome == StealOutcome::success; s = shared().injector().steal()) {
      s.job->run();
      ++count;
    }
    return count;
  }
  PoolShared& shared() { return runtime->shared(); }

  std::unique_ptr<Runtime> runtime = Runtime::create(0);
  std::vector<std::string> log;
};

TEST_F(RegistrationTest, RegisteredThreadSubmitsToItsOwnQueueAndRunsItByHand) {
  EXPECT_FALSE(current_thread_takes_part());
  auto registration = shared().register_worker_thread(WorkerKind::bilingual);
  EXPECT_TRUE(current_thread_takes_part());
  EXPECT_EQ(registration->kind(), WorkerKind::bilingual);
  EXPECT_EQ(shared().live_worker_count(), 1u);

  submit_logged("a");
  submit_logged("b");
  // An empty injector shows that both jobs went to this thread's own queue.
  EXPECT_TRUE(shared().injector().is_empty());
  EXPECT_TRUE(registration->run_one());
  registration->run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  // With nothing left to find, run_one returns false instead of waiting.
  EXPECT_FALSE(registration->run_one());
}

TEST_F(RegistrationTest, JobsSubmittedByJobsRunInTheSameRunUntilIdle) {
  auto registration = shared().register_worker_thread(WorkerKind::native);
  shared().submit(job_from([this] {
    log.push_back("parent");
    // Runs while the parent is still executing, so the child is queued before run_until_idle looks
    // for its next job.
    submit_logged("child");
  }));
  registration->run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
}

TEST_F(RegistrationTest, FirstSearchStartsAtTheInjector) {
  auto registration = shared().register_worker_thread(WorkerKind::native);
  submit_logged("local");
  // Pushed straight into the injector, past the thread's own queue. It is queued second yet must
  // run first, which tells the search order apart from plain submission order.
  shared().injector().push(job_from([this] { log.push_back("injected"); }));
  registration->run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"injected", "local"}));
}

TEST_F(RegistrationTest, IdsFollowRegistrationOrder) {
  auto first = shared().register_worker_thread(WorkerKind::native);
  auto second = shared().register_worker_thread(WorkerKind::native);
  // The fixture builds a new Runtime for each test, so numbering starts again at 1.
  EXPECT_EQ(first->worker_id(), 1u);
  EXPECT_EQ(second->worker_id(), 2u);
}

TEST_F(RegistrationTest, DeregisteringMovesQueuedJobsToTheInjectorInOrder) {
  auto registration = shared().register_worker_thread(WorkerKind::bilingual);
  for (const char* name : {"1", "2", "3"}) submit_logged(name);
  registration.reset();
  EXPECT_FALSE(current_thread_takes_part());
  EXPECT_EQ(shared().live_worker_count(), 0u);
  // Draining takes the oldest job first, so the log compared below shows the order in which the
  // jobs were moved.
  EXPECT_EQ(drain_injector(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(RegistrationTest, RegisteringAgainMovesTheOldQueueAndReleasingTheOldOneLeavesTheNewQueue) {
  auto first = shared().register_worker_thread(WorkerKind::bilingual);
  submit_logged("old");
  auto second = shared().register_worker_thread(WorkerKind::bilingual);
  // Both registrations belong to this one thread, yet each has its own entry, so the count is of
  // entries and not of distinct threads.
  EXPECT_EQ(shared().live_worker_count(), 2u);
  // Goes to the second registration's queue, which is now the current one for this thread.
  submit_logged("new");

  first.reset();
  EXPECT_EQ(shared().live_worker_count(), 1u);
  // Releasing the older registration must not clear the thread's link to the newer one.
  EXPECT_TRUE(current_thread_takes_part());
  EXPECT_EQ(drain_injector(), 1);  // only the old job went to the injector
  EXPECT_TRUE(second->run_one());
  EXPECT_EQ(log, (std::vector<std::string>{"old", "new"}));
}

TEST_F(RegistrationTest, PanicEscapingRunOnePropagatesAndLeavesTheThreadRegistered) {
  auto registration = shared().register_worker_thread(WorkerKind::native);
  shared().submit(job_from([] { panic("job failed"); }));
  ::testing::internal::CaptureStderr();
  // The exception reaches the caller of run_one, unlike on a pool thread, where an escaped panic
  // ends the thread. The capture around it keeps the expected report out of the test output.
  EXPECT_THROW(registration->run_one(), Panic);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shared().live_worker_count(), 1u);
  EXPECT_TRUE(current_thread_takes_part());
}

TEST_F(RegistrationTest, JobsOfAThreadThatEndedWithoutDeregisteringStayStealable) {
  // Declared outside the thread so that the registration outlives it; a local one would deregister
  // on exit and move the jobs to the injector.
  std::unique_ptr<WorkerRegistration> abandoned;
  std::thread([&] {
    abandoned = shared().register_worker_thread(WorkerKind::bilingual);
    for (const char* name : {"x", "y"}) submit_logged(name);
  }).join();
  auto registration = shared().register_worker_thread(WorkerKind::native);
  // The new registration's own queue is empty, so both jobs have to come from the queue of the
  // thread that ended.
  registration->run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"x", "y"}));
  // The ended thread's entry still counts as live, because only releasing its registration removes
  // it.
  EXPECT_EQ(shared().live_worker_count(), 2u);
}

TEST_F(RegistrationTest, AfterShutdownLikeStopARegisteredThreadStillRunsInjectorJobs) {
  shared().stop();
  // The test thread is not registered yet, so this job goes to the injector, where the later
  // registration finds it.
  submit_logged("late");
  auto registration = shared().register_worker_thread(WorkerKind::bilingual);
  EXPECT_TRUE(registration->run_one());
  EXPECT_EQ(log, (std::vector<std::string>{"late"}));
}

// Threads register, queue work, run some of it and deregister over and over
// while pool threads steal from them: every job still runs exactly once.
TEST(RegistrationStress, ChurningRegistrationsLoseAndRepeatNoJob) {
  constexpr int kChurners = 2;
  // A larger stress scale means fewer rounds; at scale 1 the total is 2 * 200 * 50 = 20000 jobs.
  const int kRounds = 200 / testing::kStressScale;
  constexpr int kJobsPerRound = 50;
  const int kJobs = kChurners * kRounds * kJobsPerRound;
  auto runtime = Runtime::create(2);
  PoolShared& shared = runtime->shared();
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(kJobs));

  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        auto registration = shared.register_worker_thread(WorkerKind::bilingual);
        for (int j = 0; j < kJobsPerRound; ++j) {
          // Gives each job a slot of its own across churners and rounds. With 200 rounds, churner
          // 1, round 3, job 7 gets (200 + 3) * 50 + 7 = 10157.
          const int index = (c * kRounds + round) * kJobsPerRound + j;
          shared.submit(job_from([&runs, index] { runs[static_cast<std::size_t>(index)].fetch_add(1); }));
        }
        // Runs zero to three jobs by hand depending on the round, so deregistration meets queues
        // in different states while pool threads may be stealing from them.
        for (int j = 0; j < round % 4; ++j) registration->run_one();
      }  // deregistering moves what is left to the injector
    });
  }
  for (auto& churner : churners) churner.join();
  // Looks only for jobs that have not run yet; a job that ran twice passes here and is caught by
  // the count below.
  auto all_ran = [&] {
    for (auto& count : runs) {
      if (count.load() == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::wait_until(all_ran));
  int repeated = 0;
  // No slot can still be 0 at this point, so each one that differs from 1 marks a job that ran
  // more than once.
  for (auto& count : runs) repeated += count.load() != 1;
  EXPECT_EQ(repeated, 0);
  // Only the two pool threads remain: each churner's registration was released at the end of its
  // round.
  EXPECT_EQ(shared.live_worker_count(), 2u);
}

}  // namespace
}  // namespace velmora::core
