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
};

}  // namespace velmora::module
