#include "module/pool/pool_access.hpp"

#include "binding/error.hpp"

namespace velmora::module {

void refuse_work_after_shutdown() {
  py::raise(PyExc_RuntimeError,
            "the Velmora worker pool has been shut down, so no worker would ever run this work (a thread "
            "registered with register_worker() can still spawn onto its own queue and run it)");
}

void raise_nobody_left_to_run() {
  py::raise(PyExc_RuntimeError, kNeverRunMessage);
}

}  // namespace velmora::module
