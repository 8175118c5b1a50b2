#include "core/panic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace velmora::core {
namespace {

TEST(Panic, WritesOneReportNamingTheThreadAndThrowsPanicWithTheMessage) {
  std::string report;
  std::thread([&] {
    set_current_thread_name("velmora-worker-3");
    ::testing::internal::CaptureStderr();
    try {
      panic("queue exploded");
      ADD_FAILURE() << "panic returned";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "queue exploded");
      EXPECT_STREQ(p.what(), "queue exploded");
    }
    report = ::testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_EQ(report, "thread 'velmora-worker-3' panicked: queue exploded\n");
}

TEST(Panic, ThreadNameFallsBackToTheOperatingSystemName) {
  std::string os_named, unnamed;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "os-named");
    os_named = current_thread_name();
    pthread_setname_np(pthread_self(), "");
    unnamed = current_thread_name();
  }).join();
  EXPECT_EQ(os_named, "os-named");
  EXPECT_EQ(unnamed, "<unnamed>");
}

}  // namespace
}  // namespace velmora::core
