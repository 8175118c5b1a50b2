// Thread binding for classes whose native state must stay on its creating
// thread (RegisteredWorker: a registration is tied to its thread's queue).
//
// A thread is known by a record of its own life rather than by its operating
// system id: the C library hands the id of an ended thread to the next thread
// it creates, which must never pass for the owner. The record also tells
// whether the owner has ended, after which its objects may be dropped
// anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velmora::py {

struct ThreadLife {
  explicit ThreadLife(std::uint64_t number) noexcept : serial(number) {}
  const std::uint64_t serial;  // 1, 2, ... in the order threads first need one; never reused
  std::atomic<bool> ended{false};
};

class ThreadOwner {
 public:
  ThreadOwner();  // the calling thread

  bool is_current() const noexcept;
  // Whether the owning thread has ended. Once it has, nothing else can be
  // running on its behalf: acquire pairs with the release store at its exit.
  bool owner_ended() const noexcept { return life_->ended.load(std::memory_order_acquire); }
  // core::panic, phrased as a failed equality assertion on the two threads,
  // whose message contains "{type_name} is unsendable, but sent to another thread".
  void check(std::string_view type_name) const;
  // Reports RuntimeError "{type_name} is unsendable, but is being dropped on
  // another thread" through the unraisable hook; any pending exception is
  // kept. The caller then leaks the native state.
  static void report_foreign_drop(std::string_view type_name) noexcept;
  // Keeps a copy of the bytes of native state that is abandoned (never
  // destroyed) in a process-wide list, so everything it owns stays reachable:
  // the abandonment is deliberate, and leak checkers can tell it from a leak.
  static void keep_abandoned(const void* state, std::size_t size) noexcept;

 private:
  std::shared_ptr<const ThreadLife> life_;
};

}  // namespace velmora::py
