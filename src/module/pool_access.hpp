// Where every spawning entry point gets the pool for its new work.
#pragma once

namespace velmora::core {
class PoolShared;
}

namespace velmora::module {

// The pool, started if need be. After shutdown() no pool thread runs
// anything any more: work is still accepted from a thread registered with the
// pool (it lands on that thread's own queue, which its run_one() and
// run_until_idle() run), and refused from any other thread, which nobody would
// ever run it for, with RuntimeError. Throws PythonError (or core::Panic when
// the pool cannot start).
core::PoolShared& pool_for_new_work();

}  // namespace velmora::module
