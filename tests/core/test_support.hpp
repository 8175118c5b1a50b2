// Helpers shared by the core suites: counting jobs and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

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

}  // namespace velmora::core::testing
