// Awaiting a task handle: from asyncio (below), trio (trio_bridge.cpp) or the
// Level 1 executor (level1_await.cpp).
//
// A handle whose task has completed is its own iterator, whatever drives the
// await: its __next__ ends at once with the value or the error, so awaiting
// a finished task costs no round trip through any loop, as for a finished
// asyncio future. Otherwise the running library is sniffed: trio first (its
// guest mode runs inside an asyncio loop), looked for only when trio has been
// imported, then asyncio's running loop.
//
// __await__ makes a plain asyncio future on the running loop and registers an
// AwaitBridge with the handle's own add_done_callback. When the task
// completes, the bridge (on the completing worker, or at once on the loop
// thread when the task was already complete) reads the handle's result() and
// hands it to the loop with call_soon_threadsafe, so the future is completed
// on the loop's own thread. Nothing polls. Without a running loop the handle
// itself is the iterator: its __next__ yields None until the task completes
// (the executor, which would spin on that, gets a Level 1 awaiter instead).
#include "binding/binding.hpp"
#include "module/await/level1_await.hpp"
#include "module/await/trio_bridge.hpp"
#include "module/completion/pending_awaits.hpp"
#include "module/handles/task_handle.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

py::InternedName asyncio_name("asyncio");
py::InternedName get_running_loop_name("get_running_loop");
py::InternedName create_future_name("create_future");
py::InternedName cancelled_name("cancelled");
py::InternedName set_result_name("set_result");
py::InternedName set_exception_name("set_exception");
py::InternedName call_soon_threadsafe_name("call_soon_threadsafe");

// The running loop of this thread, or nothing (error cleared) when there is
// none. A loop can only run once asyncio has been imported, so it is looked
// up in sys.modules and never imported here: a program that awaits handles
// only under the Level 1 executor or trio does not pay for importing it.
py::Object running_loop() {
  py::Object asyncio = py::Object::steal(PyImport_GetModule(asyncio_name.get()));
  py::Object loop =
      asyncio ? py::Object::steal(PyObject_CallMethodNoArgs(asyncio.get(), get_running_loop_name.get())) : py::Object();
  if (!loop) PyErr_Clear();
  return loop;
}

struct AwaitBridge {
  py::Object loop;
  py::Object future;
  py::Object handle;

  // Takes no lock: from a worker it only reads the future and schedules the
  // delivery; set_result / set_exception run later on the loop's thread.
  py::Object operator()(py::CallArguments) {
    if (awaiter_gave_up()) return py::check(PyTuple_New(0));
    py::Object value = py::Object::steal(PyObject_CallMethodNoArgs(handle.get(), py::interned::result()));
    py::Object deliver;
    if (value) {
      deliver = py::check(PyObject_GetAttr(future.get(), set_result_name.get()));
    } else {
      value = py::Object::steal(PyErr_GetRaisedException());
      deliver = py::check(PyObject_GetAttr(future.get(), set_exception_name.get()));
    }
    PyObject* call_args[] = {loop.get(), deliver.get(), value.get()};
    py::Object scheduled = py::Object::steal(PyObject_VectorcallMethod(
        call_soon_threadsafe_name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!scheduled) PyErr_Clear();  // the loop is closed: nobody is left to deliver to
    return py::check(PyTuple_New(0));
  }

  // future.cancelled(); an error or a non-boolean answer counts as False.
  bool awaiter_gave_up() {
    py::Object cancelled = py::Object::steal(PyObject_CallMethodNoArgs(future.get(), cancelled_name.get()));
    if (!cancelled) PyErr_Clear();
    return cancelled.get() == Py_True;
  }
};

}  // namespace

py::Object task_await(TaskHandle& self) {
  TaskCompletion& completion = *self.state().completion;
  if (completion.is_complete() && !completion.abandoned()) return py::Object::borrow(self.object());
  // Listed before the pool is looked at: a stop after this look abandons it
  // (shutdown() stops the pool before it reads the list).
  note_pending_await(self.state().completion);
  // Work that no thread will run any more never completes: the await fails
  // at once, as a wait does, instead of waiting for ever. That is certain for
  // jobs still queued after the pool stopped (withdrawn here), and for any
  // work once nobody is left: the last thread to leave tells its completion
  // before it leaves the registry, so the second look cannot miss it.
  if (completion.abandon_if_pool_stopped()) raise_nobody_left_to_run();
  if (const core::Runtime* runtime = core::runtime_if_started();
      runtime != nullptr && nobody_left_to_run(runtime->shared()) && !completion.is_complete()) {
    raise_nobody_left_to_run();
  }
  if (py::Object awaiting = await_from_trio(self.object())) return awaiting;
  py::Object loop = running_loop();
  if (!loop) {
    if (resuming_for_level1()) return make_level1_awaiter(self.object());
    return py::Object::borrow(self.object());
  }
  py::Object future = py::check(PyObject_CallMethodNoArgs(loop.get(), create_future_name.get()));
  py::Object handle = py::Object::borrow(self.object());
  py::Object bridge = py::make_native_callable("AwaitBridge", AwaitBridge{loop.share(), future.share(), handle.share()});
  // Registered before the future's iterator is taken: for a completed task
  // the delivery is already scheduled when __await__ returns.
  py::check(PyObject_CallMethodOneArg(handle.get(), py::interned::add_done_callback(), bridge.get()));
  return py::check(PyObject_CallMethodNoArgs(future.get(), py::interned::dunder_await()));
}

}  // namespace velmora::module
