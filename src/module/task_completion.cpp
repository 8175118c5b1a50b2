#include "module/task_completion.hpp"

#include <mutex>
#include <utility>

#include "binding/interpreter.hpp"
#include "module/done_callback.hpp"

namespace velmora::module {

void call_done_callbacks(std::vector<py::Object> adapters) noexcept {
  for (py::Object& adapter : adapters) {
    PyObject* returned = PyObject_CallNoArgs(adapter.get());
    if (returned == nullptr) {
      // The adapter reports its callback's errors itself; this is a failure
      // of the adapter (a panic in it, or no memory for its result).
      report_callback_error("done callback", adapter);
    } else {
      Py_DECREF(returned);
    }
    adapter.reset();
  }
}

std::vector<py::Object> TaskCompletion::take_callbacks() {
  std::lock_guard lock(callbacks_mutex_);
  return std::exchange(callbacks_, {});
}

void TaskCompletion::finish(std::uint64_t units) {
  // acq_rel: release publishes this job's stored outcome to readers of
  // `remaining_`; acquire makes the other chunks' outcomes visible to the last
  // one, which fires the callbacks.
  if (remaining_.fetch_sub(units, std::memory_order_acq_rel) != units) return;
  std::vector<py::Object> fired = take_callbacks();
  if (fired.empty()) return;  // nobody listens: the interpreter is not touched
  py::AttachInterpreter attached;
  call_done_callbacks(std::move(fired));
}

void TaskCompletion::add_done_callback(py::Object adapter) {
  std::vector<py::Object> fired;
  {
    std::lock_guard lock(callbacks_mutex_);
    if (is_complete()) {
      fired.push_back(std::move(adapter));
    } else {
      callbacks_.push_back(std::move(adapter));
      // The completing job may have finished since the first read: if so it
      // has not yet taken the list (we hold the mutex), and firing it here
      // leaves it an empty list to find.
      if (!is_complete()) return;
      fired = std::exchange(callbacks_, {});
    }
  }
  call_done_callbacks(std::move(fired));
}

}  // namespace velmora::module
