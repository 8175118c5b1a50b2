// OsThread: a joinable, named operating-system thread with an explicit stack
// size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace velmora::core {

class OsThread {
 public:
  static constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;

  // Starts `body` at once on a thread named `name`. Throws std::system_error
  // carrying the operating system's error when the thread cannot be created.
  //
  // The kernel gives a new thread its creator's name, so both sides name it:
  // the creator right after creating it, before start returns (whoever learns
  // of the thread through the creator finds it named), and the thread itself
  // before `body` runs (should the creator's write fail: it goes through
  // /proc). Only a scan of the process's threads that races the creation can
  // see the creator's name, for the moment between the two.
  static OsThread start(std::string name, std::function<void()> body, std::size_t stack_size = kDefaultStackSize);

  OsThread() = default;  // no thread
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&&) = delete;
  // A thread that was never joined is detached, never terminated.
  ~OsThread();

  void join() noexcept;

  // The full name the calling thread was started with; empty on a thread that
  // OsThread did not start. The kernel keeps only its first 15 bytes.
  static const std::string& current_name() noexcept;

  // The processor the calling thread runs on at this moment (it may move
  // right after), or -1 where the system cannot tell.
  static int current_cpu() noexcept;

 private:
  explicit OsThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace velmora::core
