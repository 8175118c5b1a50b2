// Where every spawning entry point gets the pool for its new work.
#pragma once

#include "core/pool.hpp"
#include "core/runtime.hpp"

namespace velmora::module {

// Raises RuntimeError: the pool has stopped and the caller takes no part in it.
[[noreturn]] void refuse_work_after_shutdown();

// The pool, started if need be. After shutdown() no pool thread runs
// anything any more: work is still accepted from a thread registered with the
// pool (it lands on that thread's own queue, which its run_one() and
// run_until_idle() run), and refused from any other thread, which nobody would
// ever run it for, with RuntimeError. Throws PythonError (or core::Panic when
// the pool cannot start).
inline core::PoolShared& pool_for_new_work() {
  core::PoolShared& pool = core::runtime_instance().shared();
  if (!pool.running() && !core::current_thread_takes_part()) refuse_work_after_shutdown();
  return pool;
}

}  // namespace velmora::module
