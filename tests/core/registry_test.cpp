#include "core/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace velmora::core {
namespace {

using Ids = std::vector<std::uint64_t>;
using Clock = Parker::Clock;

class RegistryTest : public ::testing::Test {
 protected:
  // Adds an entry whose parker the test can inspect.
  std::shared_ptr<Parker> add(std::uint64_t id) {
    auto parker = std::make_shared<Parker>();
    queues.emplace_back();
    registry.add_entry({id, parker, queues.back().stealer(), WorkerKind::native});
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

TEST_F(RegistryTest, AnIdAnnouncedTwiceIsListedOnceAndOneWithdrawalRemovesIt) {
  registry.mark_idle(3);
  registry.mark_idle(3);
  registry.mark_idle(5);
  EXPECT_EQ(registry.idle_ids(), (Ids{3, 5}));
  EXPECT_EQ(registry.idle_count(), 2u);
  registry.unmark_idle(3);
  EXPECT_EQ(registry.idle_ids(), (Ids{5}));
  EXPECT_EQ(registry.idle_count(), 1u);
}

TEST_F(RegistryTest, WakeOneUnparksTheMostRecentlyIdleWorker) {
  auto first = add(1);
  auto second = add(2);
  registry.mark_idle(1);
  registry.mark_idle(2);
  EXPECT_TRUE(registry.wake_one());
  EXPECT_EQ(registry.idle_ids(), (Ids{1}));
  EXPECT_TRUE(has_token(*second));
  EXPECT_TRUE(registry.wake_one());
  EXPECT_TRUE(has_token(*first));
  EXPECT_FALSE(registry.wake_one());
  EXPECT_EQ(registry.idle_count(), 0u);
}

TEST_F(RegistryTest, WakeOneSkipsAnIdThatIsNoLongerRegistered) {
  auto alive = add(1);
  registry.mark_idle(1);
  registry.mark_idle(7);  // announced, but its entry is gone
  EXPECT_TRUE(registry.wake_one());
  EXPECT_TRUE(registry.idle_ids().empty());
  EXPECT_TRUE(has_token(*alive));
}

TEST_F(RegistryTest, RemovingAnEntryWithdrawsItsIdleAnnouncement) {
  add(1);
  add(2);
  registry.mark_idle(2);
  registry.mark_idle(1);
  registry.remove_entry(1);
  EXPECT_EQ(registry.idle_ids(), (Ids{2}));
  EXPECT_EQ(registry.live_worker_count(), 1u);
}

TEST_F(RegistryTest, WakeAllUnparksEveryEntryAndLeavesTheIdleList) {
  auto first = add(1);
  auto second = add(2);
  registry.mark_idle(1);
  registry.wake_all();
  EXPECT_TRUE(has_token(*first));
  EXPECT_TRUE(has_token(*second));
  EXPECT_EQ(registry.idle_ids(), (Ids{1}));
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
