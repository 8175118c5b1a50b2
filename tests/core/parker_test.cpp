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

TEST(Parker, UnparkFromAnotherThreadWakesAParkedThread) {
  Parker parker;
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    parker.park_until(Clock::now() + kLongPark);
    returned = true;
  });
  parker.unpark();
  const auto start = Clock::now();
  sleeper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_LT(Clock::now() - start, kClearlyShort);
}

}  // namespace
}  // namespace velmora::core
