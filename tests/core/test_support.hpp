// Helpers shared by the core suites: counting jobs and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "core/job.hpp"

namespace velmora::core::testing {

// Under ThreadSanitizer stress sizes shrink so the suite stays quick.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kStressScale = 8;
#else
inline constexpr int kStressScale = 1;
#endif

// A job that runs a function.
class FunctionJob final : public Job {
 public:
  explicit FunctionJob(std::function<void()> body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

inline Ref<Job> job_from(std::function<void()> body) { return make_ref<FunctionJob>(std::move(body)); }

// A job that counts its runs and its destruction.
class CountingJob final : public Job {
 public:
  CountingJob(std::atomic<int>* runs, std::atomic<int>* destroyed) : runs_(runs), destroyed_(destroyed) {}
  ~CountingJob() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void run() override { runs_->fetch_add(1); }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* destroyed_;
};

// A job that knows its number. When run it counts itself in runs[number];
// jobs that are only moved between queues need no `runs`.
class NumberedJob final : public Job {
 public:
  explicit NumberedJob(int number, std::atomic<int>* runs = nullptr) : number(number), runs_(runs) {}
  void run() override { runs_[number].fetch_add(1, std::memory_order_relaxed); }
  const int number;

 private:
  std::atomic<int>* runs_;
};

inline int number_of(const Ref<Job>& job) { return static_cast<NumberedJob*>(job.get())->number; }

// The exactly-once check of the queue stress tests: numbered jobs 0..count-1
// whose runs are counted per number, and a count of the jobs taken out.
class RunLedger {
 public:
  explicit RunLedger(int count) : runs_(static_cast<std::size_t>(count)) {}

  Ref<Job> job(int number) { return make_ref<NumberedJob>(number, runs_.data()); }
  // Runs a job taken out of a queue and counts it as taken.
  void take(Ref<Job> job) {
    job->run();
    taken_.fetch_add(1, std::memory_order_relaxed);
  }
  int taken() const { return taken_.load(); }
  // How many numbers ran other than exactly once.
  int numbers_not_run_once() const {
    int wrong = 0;
    for (const auto& count : runs_) wrong += count.load() != 1;
    return wrong;
  }

 private:
  std::vector<std::atomic<int>> runs_;
  std::atomic<int> taken_{0};
};

// Polls `done` until it holds or `limit` passes; generous limits only, the
// machine is shared and slow.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace velmora::core::testing

#include <dirent.h>

#include <fstream>
#include <string>

namespace velmora::core::testing {

// Threads of this process whose operating-system name starts with `prefix`.
inline int count_threads_named(const std::string& prefix) {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(tasks);
  }
  return count;
}

// Whether the threads named `prefix...` are gone, waiting for them a while: a
// thread that has left the pool still runs to its end, and the kernel lists a
// thread a moment longer than pthread_join waits for it.
inline bool threads_named_gone(const std::string& prefix, int left = 0) {
  return wait_until([&] { return count_threads_named(prefix) == left; });
}

}  // namespace velmora::core::testing

#include <cstdio>
#include <cstdlib>

namespace velmora::core::testing {

// Ends a child process (a death test's or a fork's): 0 when every check
// held, else 1 with the reason on standard error (gtest shows it).
[[noreturn]] inline void finish_child(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

}  // namespace velmora::core::testing

#define CHECK_OR_FAIL(cond) \
  if (!(cond)) ::velmora::core::testing::finish_child(false, #cond)
