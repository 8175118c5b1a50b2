#include "core/os_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace velmora::core {
namespace {

// The kernel gives a new thread its creator's name: once start returns, the
// new thread must already show its own, or whoever counts threads by name
// (ps, /proc, a test) sees the creator twice.
TEST(OsThread, ANewThreadShowsItsOwnNameOnceStartReturns) {
  std::atomic<bool> release{false};
  std::string full_name;
  int creators = 0, children = 0;
  std::thread creator([&] {
    pthread_setname_np(pthread_self(), "name-creator");
    OsThread child = OsThread::start("name-child-with-a-long-name", [&] {
      full_name = OsThread::current_name();
      while (!release.load()) std::this_thread::yield();
    });
    creators = testing::count_threads_named("name-creator");
    children = testing::count_threads_named("name-child-with");  // the 15 bytes the kernel keeps
    release.store(true);
    child.join();
  });
  creator.join();
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(children, 1);
  EXPECT_EQ(full_name, "name-child-with-a-long-name");
  EXPECT_EQ(OsThread::current_name(), "");  // not started by OsThread
}

}  // namespace
}  // namespace velmora::core
