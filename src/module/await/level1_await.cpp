#include "module/await/level1_await.hpp"

#include "binding/binding.hpp"
#include "module/handles/task_handle.hpp"

namespace velmora::module {
namespace {

thread_local bool resuming = false;

struct AwaiterState {
  py::Object handle;  // one of the four task handle classes

  // The collector sees the handle, so a cycle through an awaiter held by its
  // own coroutine's frame is found. clear() keeps it: the handle's own clear
  // breaks such a cycle, and an awaiter that is still iterated needs it.
  int traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(handle.get());
    return 0;
  }
  void clear() noexcept {}
};
using Awaiter = py::Instance<AwaiterState>;

py::Object awaiter_iter(Awaiter& self) { return py::Object::borrow(self.object()); }

// Yields itself while the task runs (the executor parks on it); then ends as
// the handle's iterator does, with the value or the task's error.
py::Object awaiter_next(Awaiter& self) {
  TaskHandle& handle = TaskHandle::from(self.state().handle.get());
  if (!handle.state().completion->is_complete()) return py::Object::borrow(self.object());
  return task_next(handle);
}

py::HeapType<AwaiterState> awaiter_class(
    "builtins.TaskAwaiter", "Awaits a velmora task handle inside the Level 1 executor.",
    {{Py_tp_iter, reinterpret_cast<void*>(py::unary_slot<awaiter_iter, py::Borrow::shared>)},
     {Py_tp_iternext, reinterpret_cast<void*>(py::unary_slot<awaiter_next, py::Borrow::shared>)}});

}  // namespace

Level1ResumeScope::Level1ResumeScope() noexcept : outer_(resuming) { resuming = true; }
Level1ResumeScope::~Level1ResumeScope() { resuming = outer_; }

bool resuming_for_level1() noexcept { return resuming; }

py::Object make_level1_awaiter(py::Handle handle) {
  return py::create_instance<AwaiterState>(awaiter_class.get(), py::Object::borrow(handle));
}

TaskCompletion* level1_awaited_completion(py::Handle yielded) {
  if (Py_TYPE(yielded.get()) != awaiter_class.get()) return nullptr;
  return completion_of_handle(Awaiter::from(yielded.get()).state().handle);
}

}  // namespace velmora::module
