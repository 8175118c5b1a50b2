#include "core/kernel_view.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

#if defined(__linux__)

int own_thread_id() { return static_cast<int>(::syscall(SYS_gettid)); }

// A thread that does `hold` until `release` is called, and tells its id.
class HeldThread {
 public:
  HeldThread(int read_fd, int write_fd, const std::function<void(HeldThread&)>& hold)
      : read_fd(read_fd), write_fd(write_fd), thread_([this, hold] {
          id_ = own_thread_id();
          hold(*this);
        }) {}
  ~HeldThread() { thread_.join(); }
  int id() const { return id_.load(); }

  const int read_fd;
  const int write_fd;
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::condition_variable changed;

 private:
  std::atomic<int> id_{0};
  std::thread thread_;  // last: started once the rest is built
};

struct Case {
  std::string name;
  std::function<void(HeldThread&)> hold;
  std::function<void(HeldThread&)> release;
  KernelView expected;
};

// Sees each thread through the kernel while it holds still, and tells a wait
// for a lock (which a running thread may hand over) from a wait in any other
// call (which none does) and from running.
TEST(KernelViewTest, TellsRunningFromWaitingInACallFromWaitingForALock) {
  const Case cases[] = {
      {"spinning",
       [](HeldThread& t) {
         while (!t.released.load(std::memory_order_relaxed)) {
         }
       },
       [](HeldThread& t) { t.released = true; }, KernelView::runs},
      {"sleeping",
       [](HeldThread& t) {
         while (!t.released.load()) std::this_thread::sleep_for(50ms);
       },
       [](HeldThread& t) { t.released = true; }, KernelView::waits_in_a_call},
      {"reading a pipe",
       [](HeldThread& t) {
         char byte;
         (void)!::read(t.read_fd, &byte, 1);
       },
       [](HeldThread& t) { (void)!::write(t.write_fd, "x", 1); }, KernelView::waits_in_a_call},
      {"waiting on a condition",
       [](HeldThread& t) {
         std::unique_lock lock(t.mutex);
         t.changed.wait(lock, [&] { return t.released.load(); });
       },
       [](HeldThread& t) {
         {
           std::lock_guard lock(t.mutex);
           t.released = true;
         }
         t.changed.notify_all();
       },
       KernelView::waits_in_a_futex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      HeldThread held(fds[0], fds[1], c.hold);
      ASSERT_TRUE(wait_until([&] { return held.id() != 0; }));
      // The view settles once the thread is where it holds (a spinning thread
      // may be ready to run but off a processor: still `runs`).
      EXPECT_TRUE(wait_until([&] { return kernel_view(held.id()).view == c.expected; }, 10s));
      c.release(held);
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A futex wait names its word: here one inside the condition waited on.
TEST(KernelViewTest, AFutexWaitTellsTheWordItWaitsOn) {
  HeldThread held(-1, -1, [](HeldThread& t) {
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.released.load(); });
  });
  ASSERT_TRUE(wait_until([&] { return held.id() != 0; }));
  const auto begin = reinterpret_cast<std::uintptr_t>(&held.changed);
  EXPECT_TRUE(wait_until([&] {
    const ThreadWait wait = kernel_view(held.id());
    return wait.view == KernelView::waits_in_a_futex && begin <= wait.futex_word &&
           wait.futex_word < begin + sizeof held.changed;
  }, 10s));
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
  }
  held.changed.notify_all();
}

TEST(KernelViewTest, TheCallingThreadRunsAndAnUnknownThreadCannotBeTold) {
  EXPECT_EQ(kernel_view(own_thread_id()).view, KernelView::runs);
  EXPECT_EQ(kernel_view(0).view, KernelView::waits_unknown);
}

TEST(KernelViewTest, AnotherThreadRunsWhileOneSpins) {
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  EXPECT_TRUE(wait_until([] { return another_thread_runs(); }, 10s));
  stop = true;
  spinner.join();
}

#endif  // __linux__

}  // namespace
}  // namespace velmora::core
