#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace velmora::core {
namespace {

using Clock = Parker::Clock;

class RegistryTest : public ::testing::Test {
 protected:
  // Adds an entry whose parker the test can inspect.
  std::shared_ptr<Parker> add(std::uint64_t id) {
    auto parker = std::make_shared<Parker>();
    queues.emplace_back();
    registry.add_entry({id, parker, queues.back().stealer(), WorkerKind::native, nullptr});
    return parker;
  }
  // Whether `parker` holds a token: with one, a park returns long before its
  // deadline (and consumes it); without, the test would wait a full minute.
  static bool has_token(Parker& parker) {
    const auto start = Clock::now();
    parker.park_until(start + std::chrono::seconds(60));
    return Clock::now() - start < std::chrono::seconds(20);
  }

  WorkerRegistry registry;
  std::vector<LocalQueue> queues;
};

TEST_F(RegistryTest, IdsStartAtOneAndIncrease) {
  EXPECT_EQ(registry.take_worker_id(), 1u);
  EXPECT_EQ(registry.take_worker_id(), 2u);
}

TEST_F(RegistryTest, WakeAllUnparksEveryEntry) {
  auto first = add(1);
  auto second = add(2);
  registry.wake_all();
  EXPECT_TRUE(has_token(*first));
  EXPECT_TRUE(has_token(*second));
}

TEST_F(RegistryTest, StealerSnapshotIsRebuiltOnChangesAndOldSnapshotsStayIntact) {
  EXPECT_TRUE(registry.stealers()->empty());
  add(1);
  add(2);
  const auto before = registry.stealers();
  ASSERT_EQ(before->size(), 2u);
  registry.remove_entry(2);
  const auto after = registry.stealers();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].worker_id, 1u);
  EXPECT_EQ(before->size(), 2u);
  EXPECT_EQ(registry.live_worker_count(), 1u);
}

}  // namespace
}  // namespace velmora::core
