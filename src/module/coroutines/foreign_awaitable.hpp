// How a coroutine task waits on an awaitable of another library: any object
// that offers add_done_callback() (asyncio.Future, concurrent.futures.Future,
// ...) is given a ResumeCallback, which resumes the task once when called.
#pragma once

#include "binding/object.hpp"
#include "core/job.hpp"
#include "module/coroutines/coroutine_task.hpp"

namespace velmora::module {

// Registers a ResumeCallback for `task` with `awaited` through its
// add_done_callback(); false when `awaited` offers none or registering
// raised (the error is discarded: the step machine reports the awaitable as
// one it cannot drive).
bool resume_through_done_callback(core::Ref<CoroutineTask> task, py::Handle awaited);

}  // namespace velmora::module
