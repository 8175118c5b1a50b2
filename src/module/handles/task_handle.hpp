// The task handle protocol shared by NativeTask, CallableTask, BatchNativeTask
// and BatchCallableTask. The four classes have the same instance layout, the
// same methods and the same slots; they differ only in their TaskCompletion
// (how the outcome is stored and read), in their name and docstring.
#pragma once

#include <string_view>

#include "binding/binding.hpp"
#include "core/job.hpp"
#include "module/completion/task_completion.hpp"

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

// The completion record of `obj` when it is a task handle of any of the four
// classes, else null.
TaskCompletion* completion_of_handle(py::Handle obj);

// The protocol, one body each (the bodies of __await__ are in await_bridge.cpp).
py::Object task_done(TaskHandle& self);
py::Object task_result(TaskHandle& self);
py::Object task_add_done_callback(TaskHandle& self, py::Handle cb);
py::Object task_wait(TaskHandle& self, py::Handle timeout);
py::Object task_iter(TaskHandle& self);
py::Object task_next(TaskHandle& self);
py::Object task_await(TaskHandle& self);
py::Object task_repr(TaskHandle& self);

// What tells one task class from another.
struct TaskClassSpec {
  const char* qualified_name;  // "builtins.{Name}"
  const char* doc;
  py::Signature<1> add_done_callback;  // name the class in argument errors
  py::Signature<1> wait;
};

// The spec of the class `qualified_name` ("builtins.{Name}"), whose methods
// name {Name} in their argument errors.
constexpr TaskClassSpec task_class_spec(const char* qualified_name, const char* doc) {
  const std::string_view qualified(qualified_name);
  const std::string_view name = qualified.substr(qualified.rfind('.') + 1);
  return {qualified_name, doc, {"add_done_callback", name, {"cb"}, 1}, {"wait", name, {"timeout"}, 0}};
}

template <const TaskClassSpec& Spec>
inline PyMethodDef task_methods[] = {
    py::noargs_method_def<task_done, py::Borrow::shared>(
        "done", "done($self)\n--\n\nReturn True if the task has completed (returned or failed); never blocks."),
    py::noargs_method_def<task_result, py::Borrow::shared>(
        "result",
        "result($self)\n--\n\n"
        "Return the task's result, or raise the exception it failed with.\n\n"
        "Never blocks: raises RuntimeError while the task is not complete. Use wait(),\n"
        "velmora.wait() or `await` to wait for completion."),
    py::fastcall_method_def<Spec.add_done_callback, task_add_done_callback, py::Borrow::shared>(
        "add_done_callback($self, cb)\n--\n\n"
        "Call cb() once the task completes, or cb(task) if cb requires one argument.\n\n"
        "Called on the thread that completes the task, or at once on the calling\n"
        "thread if the task has completed already. An exception the callback raises\n"
        "is printed and otherwise ignored."),
    py::fastcall_method_def<Spec.wait, task_wait, py::Borrow::shared>(
        "wait($self, timeout=None)\n--\n\n"
        "Block until the task completes or `timeout` seconds pass; return done().\n\n"
        "The interpreter lock is released while waiting, a completion wakes the\n"
        "waiter at once, and Ctrl-C interrupts the wait on the main thread."),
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
          {Py_tp_repr, reinterpret_cast<void*>(py::unary_slot<task_repr, py::Borrow::shared>)},
      });
  return type;
}

}  // namespace velmora::module
