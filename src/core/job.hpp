// Job: a reference-counted, run-once unit of work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/job_memory.hpp"

namespace velmora::core {

// Intrusive reference count base. A new object starts with one reference.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // acq_rel: the releasing thread's writes happen-before the destructor that
  // the last release runs. A count of 1 seen by a holder means it holds the
  // only reference, which nobody else can copy any more: it skips the locked
  // decrement (most jobs die with their single reference). The acquire load
  // pairs with the release half of the decrements that brought the count to 1.
  void release() noexcept {
    if (refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // Whether one reference is all there is. Meaningful only to a holder that
  // knows nobody can take a new one meanwhile (only holders copy references).
  // Acquire pairs with the release half of the decrements that brought the
  // count to 1: the holder sees what the others wrote before letting go.
  bool has_sole_reference() const noexcept { return refs_.load(std::memory_order_acquire) == 1; }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Owning pointer to a RefCounted object; moving leaves the source empty.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over one existing reference.
  static Ref adopt(T* raw) noexcept { Ref r; r.ptr_ = raw; return r; }
  // Takes a new reference.
  static Ref share(T* raw) noexcept { if (raw) raw->retain(); return adopt(raw); }

  Ref(const Ref& other) noexcept : ptr_(other.ptr_) { if (ptr_) ptr_->retain(); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : ptr_(other.leak()) {}
  Ref& operator=(Ref other) noexcept { std::swap(ptr_, other.ptr_); return *this; }
  ~Ref() { if (ptr_) ptr_->release(); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Gives up ownership of the reference without releasing it.
  T* leak() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A unit of work. The runtime holds one reference per submission and releases
// it after `run` returns (or throws); a job released without ever being run is
// destroyed without running.
class Job : public RefCounted, public InJobMemory {
 public:
  virtual void run() = 0;
};

}  // namespace velmora::core
