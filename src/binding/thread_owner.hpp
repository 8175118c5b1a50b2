// Thread binding for classes whose native state must stay on its creating
// thread (RegisteredWorker: a registration is tied to its thread's queue).
#pragma once

#include <cstddef>
#include <string_view>
#include <thread>

namespace velmora::py {

class ThreadOwner {
 public:
  ThreadOwner() noexcept : owner_(std::this_thread::get_id()) {}

  bool is_current() const noexcept { return owner_ == std::this_thread::get_id(); }
  // core::panic, phrased as a failed equality assertion on the two thread ids,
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
  std::thread::id owner_;
};

}  // namespace velmora::py
