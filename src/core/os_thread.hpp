// OsThread: a joinable operating-system thread with an explicit stack size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace velmora::core {

class OsThread {
 public:
  static constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;

  // Starts `body` at once. Throws std::system_error carrying the operating
  // system's error when the thread cannot be created.
  static OsThread start(std::function<void()> body, std::size_t stack_size = kDefaultStackSize);

  OsThread() = default;  // no thread
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&&) = delete;
  // A thread that was never joined is detached, never terminated.
  ~OsThread();

  void join() noexcept;

  // Sets the calling thread's operating-system name, cut to the 15 bytes that
  // Linux keeps.
  static void set_current_name(const std::string& name) noexcept;

  // The processor the calling thread runs on at this moment (it may move
  // right after), or -1 where the system cannot tell.
  static int current_cpu() noexcept;

 private:
  explicit OsThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace velmora::core
