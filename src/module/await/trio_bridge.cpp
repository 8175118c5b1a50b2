// Awaiting a task handle from trio, through trio's public low-level API.
//
// The awaiting task sleeps in trio.lowlevel.wait_task_rescheduled(abort).
// The handle's done callback (TrioWake, on the completing worker) hands a
// TrioDeliver call to the run with its token's run_sync_soon, which is safe
// from any thread and wakes the run. TrioDeliver, on the run's thread, reads
// the handle's outcome and reschedules the task with it. Nothing polls.
//
// Cancellation: trio calls TrioAbort on the run's thread; it marks the wait
// abandoned and lets trio cancel the task at once (Abort.SUCCEEDED). A later
// TrioDeliver, on the same thread, sees the mark and does nothing, so the
// task is rescheduled exactly once. The work itself goes on on the pool.
#include "module/await/trio_bridge.hpp"

#include <atomic>
#include <memory>

#include "binding/binding.hpp"

namespace velmora::module {
namespace {

py::InternedName trio_name("trio");
py::InternedName outcome_name("outcome");
py::InternedName lowlevel_name("lowlevel");
py::InternedName in_trio_task_name("in_trio_task");
py::InternedName current_task_name("current_task");
py::InternedName current_trio_token_name("current_trio_token");
py::InternedName wait_task_rescheduled_name("wait_task_rescheduled");
py::InternedName reschedule_name("reschedule");
py::InternedName abort_name("Abort");
py::InternedName succeeded_name("SUCCEEDED");
py::InternedName value_name("Value");
py::InternedName error_name("Error");
py::InternedName run_sync_soon_name("run_sync_soon");

// Only the run's thread reads or writes it; atomic for free-threaded builds.
struct WaitAbandoned {
  std::atomic<bool> abandoned{false};
};

// trio.lowlevel when this thread runs inside a trio task, else empty.
py::Object trio_lowlevel_in_task() {
  py::Object trio = py::Object::steal(PyImport_GetModule(trio_name.get()));
  if (!trio) {
    if (PyErr_Occurred()) py::throw_python_error();
    return {};
  }
  py::Object lowlevel = py::check(PyObject_GetAttr(trio.get(), lowlevel_name.get()));
  py::Object in_task = py::check(PyObject_CallMethodNoArgs(lowlevel.get(), in_trio_task_name.get()));
  if (in_task.get() != Py_True) return {};
  return lowlevel;
}

// outcome.Value(handle.result()), or outcome.Error(the exception it raised).
py::Object captured_outcome(py::Handle handle) {
  py::Object outcome = py::check(PyImport_Import(outcome_name.get()));
  py::Object captured = py::Object::steal(PyObject_CallMethodNoArgs(handle.get(), py::interned::result()));
  const bool returned = static_cast<bool>(captured);
  if (!returned) captured = py::Object::steal(PyErr_GetRaisedException());
  py::Object wrapper = py::check(PyObject_GetAttr(outcome.get(), returned ? value_name.get() : error_name.get()));
  return py::check(PyObject_CallOneArg(wrapper.get(), captured.get()));
}

struct TrioDeliver {
  py::Object lowlevel;
  py::Object task;
  py::Object handle;
  std::shared_ptr<WaitAbandoned> wait;

  py::Object operator()(py::CallArguments) {
    if (wait->abandoned.load(std::memory_order_relaxed)) return py::none();
    py::Object outcome = captured_outcome(handle);
    PyObject* args[] = {lowlevel.get(), task.get(), outcome.get()};
    py::check(PyObject_VectorcallMethod(reschedule_name.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return py::none();
  }
};

struct TrioWake {
  py::Object token;
  py::Object deliver;

  py::Object operator()(py::CallArguments) {
    // RunFinishedError: the run is over, nobody is left to deliver to.
    if (!py::Object::steal(PyObject_CallMethodOneArg(token.get(), run_sync_soon_name.get(), deliver.get())))
      PyErr_Clear();
    return py::none();
  }
};

struct TrioAbort {
  std::shared_ptr<WaitAbandoned> wait;
  py::Object succeeded;  // trio.lowlevel.Abort.SUCCEEDED

  py::Object operator()(py::CallArguments) {
    wait->abandoned.store(true, std::memory_order_relaxed);
    return succeeded.share();
  }
};

}  // namespace

py::Object await_from_trio(py::Handle handle) {
  py::Object lowlevel = trio_lowlevel_in_task();
  if (!lowlevel) return {};
  py::Object task = py::check(PyObject_CallMethodNoArgs(lowlevel.get(), current_task_name.get()));
  py::Object token = py::check(PyObject_CallMethodNoArgs(lowlevel.get(), current_trio_token_name.get()));
  py::Object abort_enum = py::check(PyObject_GetAttr(lowlevel.get(), abort_name.get()));
  py::Object succeeded = py::check(PyObject_GetAttr(abort_enum.get(), succeeded_name.get()));
  auto wait = std::make_shared<WaitAbandoned>();

  py::Object deliver = py::make_native_callable(
      "TrioDeliver", TrioDeliver{lowlevel.share(), std::move(task), py::Object::borrow(handle), wait});
  py::Object wake = py::make_native_callable("TrioWake", TrioWake{std::move(token), std::move(deliver)});
  py::Object abort = py::make_native_callable("TrioAbort", TrioAbort{wait, std::move(succeeded)});
  // Registered before the task sleeps: a completion that comes first only
  // schedules the delivery, which runs once the run has put the task to sleep.
  py::check(PyObject_CallMethodOneArg(handle.get(), py::interned::add_done_callback(), wake.get()));
  py::Object sleeping = py::check(PyObject_CallMethodOneArg(lowlevel.get(), wait_task_rescheduled_name.get(), abort.get()));
  return py::check(PyObject_CallMethodNoArgs(sleeping.get(), py::interned::dunder_await()));
}

}  // namespace velmora::module
