#include "binding/object.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace velmora::py {
namespace {

// The deferred-release pool. `has_pending` lets the common case (nothing
// deferred) skip the mutex: it is set after the push under the mutex
// (release) and read with acquire, so a drainer that sees true also sees the
// pushed pointer once it takes the mutex. A racing push that lands after the
// drainer read false is picked up by the next entry.
struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> pending;
  std::atomic<bool> has_pending{false};
};

DeferredReleases& deferred() {
  // Never destroyed: threads may still defer during process exit.
  static auto* pool = new DeferredReleases;
  return *pool;
}

void defer_release(PyObject* ptr) noexcept {
  auto& pool = deferred();
  std::lock_guard lock(pool.mutex);
  try {
    pool.pending.push_back(ptr);
  } catch (...) {
    return;  // out of memory: leaking one reference is the only safe choice
  }
  pool.has_pending.store(true, std::memory_order_release);
}

}  // namespace

void Object::reset() noexcept {
  PyObject* ptr = std::exchange(ptr_, nullptr);
  if (ptr == nullptr) return;
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(ptr);
  } else {
    defer_release(ptr);
  }
}

void release_deferred() noexcept {
  auto& pool = deferred();
  if (!pool.has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pool.mutex);
    batch.swap(pool.pending);
    pool.has_pending.store(false, std::memory_order_relaxed);
  }
  // Outside the mutex: a destructor run here may defer or drain again.
  for (PyObject* ptr : batch) Py_DECREF(ptr);
}

}  // namespace velmora::py
