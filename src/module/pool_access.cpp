/*
 * Gives spawning code the runtime's shared pool, or raises RuntimeError when the pool is not
 * running and the calling thread takes no part in it.
 */
#include "module/pool_access.hpp"

#include "binding/error.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"

namespace velmora::module {

core::PoolShared& pool_for_new_work() {
  core::PoolShared& pool = core::runtime_instance().shared();
  if (!pool.running() && !core::current_thread_takes_part()) {
    py::raise(PyExc_RuntimeError,
              "the Velmora worker pool has been shut down, so no worker would ever run this work (a thread "
              "registered with register_worker() can still spawn onto its own queue and run it)");
  }
  return pool;
}

}  // namespace velmora::module
