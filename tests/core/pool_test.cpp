#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/task_job.hpp"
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

}  // namespace
}  // namespace velmora::core
