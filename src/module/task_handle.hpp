// The task handle protocol shared by NativeTask, CallableTask, BatchNativeTask
// and BatchCallableTask. The four classes have the same instance layout, the
// same methods and the same slots; they differ only in their TaskCompletion
// (how the outcome is stored and read), in their name and docstring.
#pragma once

#include "binding/binding.hpp"
#include "core/job.hpp"
#include "module/task_completion.hpp"

namespace velmora::module {

// A handle takes part in garbage collection through its completed task's
// outcome, so that a cycle through a value or an error that refers back to
// the handle is collected once the task has ended.
struct TaskHandleState {
  core::Ref<TaskCompletion> completion;

  int traverse(visitproc visit, void* arg) const noexcept { return completion->traverse_outcome(visit, arg); }
  void clear() noexcept { completion->clear_outcome(); }
};
using TaskHandle = py::Instance<TaskHandleState>;

// A new handle of the given class sharing `completion`.
py::Object make_task_handle(py::HeapTypeBase& type, core::Ref<TaskCompletion> completion);

// The protocol, one body each (the bodies of __await__ are in await_bridge.cpp).
py::Object task_done(TaskHandle& self);
py::Object task_result(TaskHandle& self);
py::Object task_add_done_callback(TaskHandle& self, py::Handle cb);
py::Object task_iter(TaskHandle& self);
py::Object task_next(TaskHandle& self);
py::Object task_await(TaskHandle& self);

// What tells one task class from another.
struct TaskClassSpec {
  const char* qualified_name;  // "builtins.{Name}"
  const char* doc;
  py::Signature<1> add_done_callback;  // names the class in argument errors
};

template <const TaskClassSpec& Spec>
inline PyMethodDef task_methods[] = {
    py::noargs_method_def<task_done, py::Borrow::shared>("done", "done($self)\n--\n\n"),
    py::noargs_method_def<task_result, py::Borrow::shared>("result", "result($self)\n--\n\n"),
    py::fastcall_method_def<Spec.add_done_callback, task_add_done_callback, py::Borrow::shared>(
        "add_done_callback($self, cb)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The class's type object, created once on first use.
template <const TaskClassSpec& Spec>
py::HeapTypeBase& task_type() {
  static py::HeapType<TaskHandleState> type(
      Spec.qualified_name, Spec.doc,
      {
          {Py_tp_methods, task_methods<Spec>},
          {Py_tp_iter, reinterpret_cast<void*>(py::unary_slot<task_iter, py::Borrow::shared>)},
          {Py_tp_iternext, reinterpret_cast<void*>(py::unary_slot<task_next, py::Borrow::shared>)},
          {Py_am_await, reinterpret_cast<void*>(py::unary_slot<task_await, py::Borrow::shared>)},
      });
  return type;
}

}  // namespace velmora::module
