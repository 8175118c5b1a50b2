#include "module/pool/pool_access.hpp"

#include <atomic>

#include "binding/error.hpp"

namespace velmora::module {
namespace {

// release/acquire: whatever the hook's owner prepared before setting it is
// seen by the thread that runs it.
std::atomic<AfterStopHook> g_after_stop_hook{nullptr};

}  // namespace

void set_after_stop_hook(AfterStopHook hook) noexcept { g_after_stop_hook.store(hook, std::memory_order_release); }

void run_after_stop_hook() {
  if (AfterStopHook hook = g_after_stop_hook.load(std::memory_order_acquire)) hook();
}

void refuse_work_after_shutdown() {
  py::raise(PyExc_RuntimeError,
            "the Velmora worker pool has been shut down, so no worker would ever run this work (a thread "
            "registered with register_worker() can still spawn onto its own queue and run it)");
}

void raise_nobody_left_to_run() {
  py::raise(PyExc_RuntimeError, kNeverRunMessage);
}

}  // namespace velmora::module
