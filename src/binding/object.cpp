#include "binding/object.hpp"

#include <pthread.h>

#include <atomic>
#include <new>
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
  DeferredReleases* replaced = nullptr;  // in a forked child, the parent's (kept reachable)
};

// Never destroyed: threads may still defer during process exit.
std::atomic<DeferredReleases*> g_deferred{nullptr};

// In a forked child a thread that did not survive may have held the mutex in
// the middle of a push: the child starts an empty pool, and the references
// deferred in the parent are leaked. Runs inside fork, single-threaded
// (core/FORK.md).
void replace_deferred_in_child() noexcept {
  auto* fresh = new (std::nothrow) DeferredReleases;
  if (fresh == nullptr) return;
  fresh->replaced = g_deferred.load(std::memory_order_relaxed);
  g_deferred.store(fresh, std::memory_order_relaxed);
}

DeferredReleases* make_deferred() {
  auto* made = new DeferredReleases;
  pthread_atfork(nullptr, nullptr, &replace_deferred_in_child);
  return made;
}

DeferredReleases& deferred() {
  if (DeferredReleases* current = g_deferred.load(std::memory_order_acquire)) return *current;
  static DeferredReleases* const first = make_deferred();  // once per process
  DeferredReleases* expected = nullptr;
  g_deferred.compare_exchange_strong(expected, first, std::memory_order_release, std::memory_order_acquire);
  return *g_deferred.load(std::memory_order_acquire);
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
