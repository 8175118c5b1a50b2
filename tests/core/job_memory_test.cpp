/*
 * Tests the allocator behind jobs, first directly through its allocate and release calls and then
 * through jobs made with make_ref. The direct tests cover alignment, usable size and reuse within
 * a thread. The stress test builds jobs on some threads and frees them on others, with contents
 * that reveal a block given to two live jobs.
 */
#include "core/job_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/injector.hpp"
#include "core/job.hpp"
#include "test_support.hpp"

namespace velmora::core {
namespace {

bool aligned_to(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(JobMemory, EverySizeGetsAnAlignedWritableBlock) {
  // Runs past the largest pooled size so that blocks from beyond the pool are held to the same
  // promises.
  for (std::size_t size = 1; size <= kMaxPooledSize + 64; ++size) {
    void* block = allocate_job_memory(size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(aligned_to(block, __STDCPP_DEFAULT_NEW_ALIGNMENT__)) << size;
    std::memset(block, 0xAB, size);
    // The release is told the size that was asked for, since the block's class depends on it.
    release_job_memory(block, size);
  }
}

TEST(JobMemory, AFreedBlockIsReusedByTheSameThread) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "jobs use the global allocator under AddressSanitizer";
#endif
  void* first = allocate_job_memory(40);
  release_job_memory(first, 40);
  // Nothing is allocated between the release and this call, so the block just freed is the one
  // expected back.
  void* second = allocate_job_memory(48);  // same 48-byte class
  EXPECT_EQ(second, first);
  release_job_memory(second, 48);
}

// A job whose payload depends on its size, to catch blocks handed out twice
// or of the wrong class.
template <std::size_t Bytes>
class PayloadJob final : public Job {
 public:
  explicit PayloadJob(std::uint8_t seed) : seed_(seed) { std::memset(payload_, seed, Bytes); }
  void run() override {
    // If another live job were given the same memory, its constructor would overwrite these bytes
    // and some would no longer match the seed.
    for (std::uint8_t byte : payload_) ASSERT_EQ(byte, seed_);
  }

 private:
  std::uint8_t seed_;
  std::uint8_t payload_[Bytes];
};

struct alignas(64) OverAlignedJob final : public Job {
  void run() override {}
  char data[8];
};

TEST(JobMemory, OverAlignedJobsKeepTheirAlignment) {
  // Keeping all sixteen alive forces distinct blocks, so one block that happens to be aligned
  // cannot satisfy every check.
  std::vector<Ref<Job>> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back(make_ref<OverAlignedJob>());
    EXPECT_TRUE(aligned_to(jobs.back().get(), 64));
  }
}

// Jobs of several sizes are built on producer threads and run and freed on
// consumer threads, so blocks travel through the caches and the depot.
TEST(JobMemoryStress, BlocksCrossThreadsIntactAndAreNeverSharedByTwoLiveJobs) {
  constexpr int kProducers = 2;
  constexpr int kConsumers = 2;
  const int kPerProducer = 100000 / testing::kStressScale;
  Injector injector;
  std::atomic<int> producers_left{kProducers};
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The cast keeps the value modulo 256: i = 100 and p = 1 give 701, stored as 189.
        // Successive jobs of a producer get different seeds, so a mix-up shows.
        const auto seed = static_cast<std::uint8_t>(i * 7 + p);
        switch (i % 3) {
          case 0: injector.push(make_ref<PayloadJob<8>>(seed)); break;
          case 1: injector.push(make_ref<PayloadJob<100>>(seed)); break;
          default: injector.push(make_ref<PayloadJob<300>>(seed)); break;  // beyond the pooled sizes
        }
      }
      producers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        // Loaded before the steal, so an empty result with this true means that no push can still
        // follow.
        const bool finished = producers_left.load(std::memory_order_acquire) == 0;
        Stolen stolen = injector.steal();
        if (stolen.outcome == StealOutcome::success) {
          // The job is checked here and freed at the end of this iteration, on a thread other than
          // the one that allocated it.
          stolen.job->run();
          consumed.fetch_add(1, std::memory_order_relaxed);
        } else if (stolen.outcome == StealOutcome::empty && finished) {
          break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
}

}  // namespace
}  // namespace velmora::core
