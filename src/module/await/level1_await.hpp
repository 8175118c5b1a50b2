// Awaiting a task handle inside the Level 1 executor without polling.
//
// A handle's iterator yields a bare None while its task runs, which tells a
// generic send(None) driver to come back later; the executor would resubmit
// the step at once and spin. So while the executor resumes a coroutine (the
// thread is inside a Level1ResumeScope), __await__ of an incomplete handle
// returns a Level 1 awaiter instead: its first step yields the awaiter
// itself, the executor recognises it, registers a native completion listener
// on the handle's record and parks the coroutine. The completion submits the
// next step, whose send(None) makes the awaiter read the handle's outcome
// (value or error) as the handle's own iterator does. A thrown-in exception
// (cancellation) passes through, since the awaiter has no throw().
#pragma once

#include "binding/object.hpp"
#include "module/completion/task_completion.hpp"

namespace velmora::module {

// Marks the calling thread as resuming a coroutine for the executor.
class Level1ResumeScope {
 public:
  Level1ResumeScope() noexcept;
  ~Level1ResumeScope();
  Level1ResumeScope(const Level1ResumeScope&) = delete;
  Level1ResumeScope& operator=(const Level1ResumeScope&) = delete;

 private:
  bool outer_;  // a nested scope (a job run inside a step) restores it
};

bool resuming_for_level1() noexcept;

// The awaiter for `handle` (a task handle whose task is not complete).
py::Object make_level1_awaiter(py::Handle handle);

// The record a yielded object waits on when it is a Level 1 awaiter, else null.
TaskCompletion* level1_awaited_completion(py::Handle yielded);

}  // namespace velmora::module
