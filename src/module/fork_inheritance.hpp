// What a forked child does with the module's records of work that was in
// flight in the parent.
//
// No thread of the parent's pool survives a fork and nothing the parent had
// queued ever runs in the child (the core forsakes the parent's pool), so a
// task or coroutine that was incomplete in the parent would never complete in
// the child. The child completes each such record with
// RuntimeError(kForkedAwayMessage) instead:
//
//   - records that somebody listens to (task completions with pending done
//     callbacks, every coroutine task) are on the fork list and are settled
//     right after the fork by settle_inherited_records(), from the
//     interpreter's after-fork hooks, so that awaits and callbacks wake up;
//   - any other task completion settles the first time the child looks at it
//     (TaskCompletion::is_complete and friends), told apart by the fork
//     generation it was born in.
//
// A record's locks may have been held by a thread that did not survive:
// whoever settles a record resets them, alone (TaskCompletion's settling
// protocol, or the after-fork hook while nothing else runs Python code).
// core/FORK.md puts these hooks among the others and says in which order
// they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "binding/object.hpp"

namespace velmora::module {

inline constexpr std::string_view kForkedAwayMessage =
    "the task was still running when the process forked; it belongs to the parent process and never completes in "
    "this child process";

// 0 in a process that was not forked; one more in each child than in its
// parent. Bumped in the child inside fork, while it is single-threaded.
std::uint32_t fork_generation() noexcept;

class ForkListed {
 public:
  // Completes the record with the fork error in a child, resetting its locks,
  // and calls whoever listened. Attached; called once per fork at most.
  virtual void settle_inherited() noexcept = 0;

 protected:
  ForkListed() = default;
  ~ForkListed() = default;
  ForkListed(const ForkListed&) = delete;
  ForkListed& operator=(const ForkListed&) = delete;

  // Puts the record on the fork list (no-op when it is on it already). The
  // list does not own it: the most-derived destructor must call
  // leave_fork_list() first thing, while every member is still intact.
  void join_fork_list();
  void leave_fork_list() noexcept;

  // The list keeps the record alive from the child side of fork until it is
  // settled; these take and give back that reference.
  virtual void hold() noexcept = 0;
  virtual void drop() noexcept = 0;

 private:
  friend struct ForkList;
  ForkListed* prev_ = nullptr;  // guarded by the list's mutex
  ForkListed* next_ = nullptr;  // guarded by the list's mutex
  std::atomic<bool> listed_{false};  // written under the list's mutex; read without it as a fast test
};

// The exec step: registers the child-side handlers (pthread_atfork for the
// generation and the list; os.register_at_fork for settling). Once per process.
void install_fork_handlers();

}  // namespace velmora::module
