#include "module/task_handle.hpp"

#include "module/done_callback.hpp"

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

py::Object task_iter(TaskHandle& self) { return py::Object::borrow(self.object()); }

// None while incomplete: a bare yield to whatever drives a coroutine that
// delegates to the handle. Complete: StopIteration carrying the value itself
// (built from the instance, so a tuple value is never spread into args), or
// the task's error.
py::Object task_next(TaskHandle& self) {
  TaskCompletion& completion = *self.state().completion;
  if (!completion.is_complete()) return py::none();
  py::Object value = completion.result();
  py::Object stop = py::check(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
  py::restore_exception(std::move(stop));
  py::throw_python_error();
}

}  // namespace velmora::module
