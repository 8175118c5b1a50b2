// CompletionListener: native code told when a task completes, without the
// interpreter. Blocking waits and parked Level 1 coroutines listen this way,
// so a completion wakes them at once and a task nobody calls back from still
// completes without taking the interpreter lock.
#pragma once

#include <cstddef>

#include "core/job.hpp"

namespace velmora::module {

class CompletionListener : public core::RefCounted {
 public:
  // Called at most once per registration, on the thread that completes the
  // task (or the one that registers, when it finds the task complete),
  // detached or attached, with no task mutex held. `tag` is the value given
  // at registration. Must neither block nor throw.
  virtual void completed(std::size_t tag) noexcept = 0;

  // A forked child completes every record it inherited incomplete with the
  // fork error (fork_inheritance.hpp). Of the listeners such a record had,
  // those made `may_live_in_child` are asked, in the child's after-fork hook
  // while no other thread runs, whether they still have someone to tell:
  // those that answer true are told (and may reset their own state before
  // answering), the others are forgotten, since the threads they would wake
  // did not survive the fork. A record with such a listener is settled in
  // that hook, not when first looked at.
  bool may_live_in_child() const noexcept { return may_live_in_child_; }
  virtual bool lives_in_child() noexcept { return false; }

 protected:
  explicit CompletionListener(bool may_live_in_child = false) noexcept : may_live_in_child_(may_live_in_child) {}

 private:
  const bool may_live_in_child_;
};

}  // namespace velmora::module
