// OnceObject: a process-wide Python object created once, on first use, and
// never released (type objects, exception types, interned names).
//
// The first thread to need it runs the factory while attached. A thread that
// finds another thread's creation in progress waits for it DETACHED: the
// creator may need the interpreter lock (GIL build) or a stop-the-world pause
// (free-threaded build) to finish, and a waiter that stayed attached would
// block it for ever. If the creator fails, a later caller tries again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "binding/object.hpp"

namespace velmora::py {

class OnceObject {
 public:
  // Returns a borrowed pointer to the value (the cache owns it for ever).
  // `factory()` returns an Object or throws (PythonError, core::Panic); the
  // exception propagates to the caller that ran it.
  template <class Factory>
  PyObject* get(Factory&& factory) {
    // acquire pairs with the release in publish(): the object's contents are
    // visible to every thread that sees the pointer.
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    while (!begin_creation()) {
      if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    }
    try {
      Object created = factory();
      return publish(created.leak());
    } catch (...) {
      abandon_creation();
      throw;
    }
  }

 private:
  // True when this thread is to create the value; false after waiting
  // (detached) for another thread's attempt to end.
  bool begin_creation();
  PyObject* publish(PyObject* value) noexcept;
  void abandon_creation() noexcept;

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool creating_ = false;  // guarded by mutex_
  std::thread::id creator_;  // guarded by mutex_
};

}  // namespace velmora::py
