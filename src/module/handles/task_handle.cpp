#include "module/handles/task_handle.hpp"

#include <string>

#include "module/classes.hpp"
#include "module/completion/completion_waiter.hpp"
#include "module/completion/done_callback.hpp"
#include "module/exceptions.hpp"

namespace velmora::module {

py::Object make_task_handle(py::HeapTypeBase& type, core::Ref<TaskCompletion> completion) {
  return py::create_instance<TaskHandleState>(type.get(), std::move(completion));
}

py::Object task_done(TaskHandle& self) { return py::boolean(self.state().completion->is_complete()); }

py::Object task_result(TaskHandle& self) { return self.state().completion->result(); }

py::Object task_add_done_callback(TaskHandle& self, py::Handle cb) {
  py::Object adapter = make_done_callback_adapter(py::Object::borrow(cb), py::Object::borrow(self.object()));
  self.state().completion->add_done_callback(std::move(adapter));
  return py::none();
}

TaskCompletion* completion_of_handle(py::Handle obj) {
  PyTypeObject* type = Py_TYPE(obj.get());
  for (py::HeapTypeBase* cls : {&native_task_class(), &callable_task_class(), &batch_native_task_class(),
                                &batch_callable_task_class()}) {
    if (type == cls->get()) return TaskHandle::from(obj.get()).state().completion.get();
  }
  return nullptr;
}

py::Object task_wait(TaskHandle& self, py::Handle timeout) {
  const WaitDeadline deadline = deadline_from_timeout(timeout);  // checked even when complete
  TaskCompletion& completion = *self.state().completion;
  if (completion.is_complete() && !completion.abandoned()) return py::boolean(true);
  // Fork-join's common case first, before any registration: the thread runs
  // the task's unstarted jobs itself, and often that completes it.
  if (!deadline && !completion.abandon_if_pool_stopped() && wait_may_run_own_work()) {
    while (completion.run_one_unstarted()) {
    }
    if (completion.is_complete() && !completion.abandoned()) return py::boolean(true);
  }
  const core::Ref<TaskCompletion> awaited[] = {self.state().completion};
  auto waiter = core::make_ref<CompletionWaiter>(1);
  if (!completion.add_listener(core::Ref<CompletionListener>::share(waiter.get()), 0)) waiter->completed(0);
  struct Unregister {
    TaskCompletion& completion;
    const CompletionListener* listener;
    ~Unregister() { completion.remove_listener(listener); }
  } unregister{completion, waiter.get()};
  std::size_t first_unstarted = 0;
  wait_doing_own_work(*waiter, awaited, first_unstarted, deadline);
  return py::boolean(completion.is_complete());
}

py::Object task_iter(TaskHandle& self) { return py::Object::borrow(self.object()); }

// None while incomplete: a bare yield to whatever drives a coroutine that
// delegates to the handle. Complete: StopIteration carrying the value itself
// (built from the instance, so a tuple value is never spread into args), or
// the task's error.
py::Object task_next(TaskHandle& self) {
  TaskCompletion& completion = *self.state().completion;
  if (!completion.is_complete()) return py::none();
  py::Object value = completion.result();
  // Returned pending rather than thrown: every await of a finished task ends
  // here, and a C++ throw would cost more than the whole await.
  if (PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.get())) PyErr_SetRaisedException(stop);
  return {};
}


// "<velmora.CallableTask at 0x... state=failed raised ValueError>", in the
// manner of concurrent.futures; a task whose error is TaskCancelled (its
// callable honoured a CancellationToken) reads as cancelled.
py::Object task_repr(TaskHandle& self) {
  TaskCompletion& completion = *self.state().completion;
  std::string state = "pending";
  if (completion.is_complete()) {
    py::Object error = completion.error();
    if (!error) {
      state = "done";
    } else if (PyErr_GivenExceptionMatches(error.get(), task_cancelled_type())) {
      state = "cancelled";
    } else {
      py::Object error_type = py::check(PyType_GetQualName(Py_TYPE(error.get())));
      state = "failed raised " + py::utf8_of(error_type);
    }
  }
  py::Object class_name = py::check(PyType_GetName(Py_TYPE(self.object().get())));
  return py::check(PyUnicode_FromFormat("<velmora.%U at %p state=%s>", class_name.get(),
                                        static_cast<void*>(self.object().get()), state.c_str()));
}

}  // namespace velmora::module
