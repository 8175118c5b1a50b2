// Where every spawning entry point gets the pool for its new work.
#pragma once

#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/worker.hpp"

namespace velmora::module {

// Raises RuntimeError: the pool has stopped and the caller would not run the work.
[[noreturn]] void refuse_work_after_shutdown();

// The pool, started if need be. After shutdown() no pool thread runs
// anything any more: work is still accepted from a thread registered with the
// pool (it lands on that thread's own queue, which its run_one() and
// run_until_idle() run), and refused with RuntimeError from any other thread,
// which nobody would ever run it for: a pool thread still finishing a job is
// about to leave, and what it leaves queued goes to the injector. Throws
// PythonError (or core::Panic when the pool cannot start).
inline core::PoolShared& pool_for_new_work() {
  core::PoolShared& pool = core::runtime_instance().shared();
  if (!pool.running() && (core::on_pool_thread() || !core::current_thread_takes_part())) refuse_work_after_shutdown();
  return pool;
}

// Whether work still queued in `pool` can never run: it has stopped, and
// every thread has left its registry (a registered thread could still run
// queued work by hand). A wait for such work could only end by a signal.
inline bool nobody_left_to_run(const core::PoolShared& pool) {
  return !pool.running() && pool.live_worker_count() == 0;
}

// What shutdown() runs right after it has stopped the pool, attached, before
// it waits for the threads to leave: a layer that keeps waits nobody polls
// ends them there (completion/pending_awaits.hpp). One hook; null: none.
using AfterStopHook = void (*)();
void set_after_stop_hook(AfterStopHook hook) noexcept;
void run_after_stop_hook();

// Raises RuntimeError(kNeverRunMessage): a wait or await for such work would
// never end.
[[noreturn]] void raise_nobody_left_to_run();
inline constexpr const char* kNeverRunMessage =
    "the Velmora worker pool was shut down before the awaited work completed, and no thread is left to run it";

// Once the pool has stopped, no pool thread runs what a registered thread
// queued itself: a waiting registered thread runs its own queue, and nothing
// of anyone else's. Runs one job; false when there was none to run.
inline bool run_own_work_after_shutdown(const core::PoolShared& pool) {
  return !pool.running() && core::run_own_queued_job();
}

}  // namespace velmora::module
