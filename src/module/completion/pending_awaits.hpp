// The task records that an event loop awaits (asyncio, trio).
//
// Nothing polls such an await: it ends only when the record completes. So
// when the pool stops, shutdown() (through its after-stop hook, set when the
// first record is listed) withdraws the unstarted jobs of every
// record listed here (TaskCompletion::abandon_if_pool_stopped), which
// completes the record as abandoned and so delivers RuntimeError to its
// awaits at once, instead of leaving them pending for ever.
#pragma once

#include "core/job.hpp"
#include "module/completion/task_completion.hpp"

namespace velmora::module {

// Lists `record`, whose await is about to be pending. Completed records are
// dropped from the list from time to time.
void note_pending_await(core::Ref<TaskCompletion> record);

// After the pool stopped: abandons whatever the listed records still had
// queued and empties the list. Attached.
void abandon_pending_awaits();

}  // namespace velmora::module
