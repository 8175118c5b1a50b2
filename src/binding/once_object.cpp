/*
 * Coordinates a create-once cache: one thread claims creation in begin_creation() and must end it
 * with publish() or abandon_creation(), which wake the waiters.
 */
#include "binding/once_object.hpp"

#include "core/panic.hpp"

namespace velmora::py {

bool OnceObject::begin_creation() {
  std::unique_lock lock(mutex_);
  if (value_.load(std::memory_order_relaxed) != nullptr) return false;
  if (!creating_) {
    creating_ = true;
    creator_ = std::this_thread::get_id();
    return true;
  }
  // The factory asked for its own object; waiting here would never end.
  if (creator_ == std::this_thread::get_id()) {
    core::panic("a cached Python object was requested while it was being created");
  }
  lock.unlock();
  PyThreadState* saved = PyEval_SaveThread();
  lock.lock();
  changed_.wait(lock, [&] { return !creating_; });
  // Unlocked before reattaching, which can block while an attached thread wants mutex_.
  lock.unlock();
  PyEval_RestoreThread(saved);
  return false;
}

PyObject* OnceObject::publish(PyObject* value) noexcept {
  {
    std::lock_guard lock(mutex_);
    value_.store(value, std::memory_order_release);
    creating_ = false;
  }
  changed_.notify_all();
  return value;
}

void OnceObject::abandon_creation() noexcept {
  {
    std::lock_guard lock(mutex_);
    creating_ = false;
  }
  changed_.notify_all();
}

}  // namespace velmora::py
