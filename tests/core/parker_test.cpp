#include "core/parker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::core {
namespace {

using Clock = Parker::Clock;
using namespace std::chrono_literals;

// Bounds are generous: a missing token would make the park last the full
// minute, a present one returns at once.
constexpr auto kLongPark = std::chrono::seconds(60);
constexpr auto kClearlyShort = std::chrono::seconds(20);

TEST(Parker, UnparkBeforeParkMakesTheNextParkReturnAtOnce) {
  Parker parker;
  parker.unpark();
  const auto start = Clock::now();
  parker.park_until(start + kLongPark);
  EXPECT_LT(Clock::now() - start, kClearlyShort);
}

TEST(Parker, SeveralUnparksMakeOneToken) {
  Parker parker;
  parker.unpark();
  parker.unpark();
  parker.park_until(Clock::now() + kLongPark);
  const auto deadline = Clock::now() + 20ms;
  parker.park_until(deadline);  // no token left: runs to its deadline
  EXPECT_GE(Clock::now(), deadline);
}

TEST(Parker, ParkWithoutTokenReturnsAtTheDeadline) {
  Parker parker;
  const auto deadline = Clock::now() + 5ms;
  parker.park_until(deadline);
  EXPECT_GE(Clock::now(), deadline);
}

// A park with no deadline that missed its token would never return (the
// suite's timeout fails it); one with a long deadline would outlast the bound.
class ParkedThread : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(WithDeadline, ParkedThread, ::testing::Bool());

TEST_P(ParkedThread, IsWokenByAnUnparkFromAnotherThread) {
  const bool with_deadline = GetParam();
  for (int round = 0; round < 100; ++round) {
    Parker parker;
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
      if (with_deadline) {
        parker.park_until(Clock::now() + kLongPark);
      } else {
        parker.park();
      }
      returned = true;
    });
    if (round % 2 == 0) std::this_thread::yield();  // sometimes after the sleeper parked
    parker.unpark();
    const auto start = Clock::now();
    sleeper.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LT(Clock::now() - start, kClearlyShort);
  }
}

}  // namespace
}  // namespace velmora::core
