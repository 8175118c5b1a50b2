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

void TaskCompletion::finish(std::uint64_t units) {
  // acq_rel: release publishes this job's stored outcome to readers of
  // `remaining_`; acquire makes the other chunks' outcomes visible to the last
  // one, which fires the callbacks.
  if (remaining_.fetch_sub(units, std::memory_order_acq_rel) != units) return;
  std::vector<py::Object> fired;
  std::vector<Registration> told;
  {
    std::lock_guard lock(callbacks_mutex_);
    fired = std::exchange(callbacks_, {});
    told = std::exchange(listeners_, {});
  }
  tell_listeners(std::move(told));
  if (fired.empty()) return;  // nobody calls back: the interpreter is not touched
  py::AttachInterpreter attached;
  call_done_callbacks(std::move(fired));
}

void TaskCompletion::tell_listeners(std::vector<Registration> listeners) noexcept {
  for (Registration& registration : listeners) registration.listener->completed(registration.tag);
}

bool TaskCompletion::add_listener(core::Ref<CompletionListener> listener, std::size_t tag) {
  // Read under the mutex that finish() takes after completing the record:
  // either finish() finds the registration, or this read sees completion.
  std::lock_guard lock(callbacks_mutex_);
  if (is_complete()) return false;
  listeners_.push_back({std::move(listener), tag});
  return true;
}

void TaskCompletion::remove_listener(const CompletionListener* listener) noexcept {
  // The caller holds its own reference to `listener`, so erasing ours never
  // destroys it under the mutex.
  std::lock_guard lock(callbacks_mutex_);
  std::erase_if(listeners_, [&](const Registration& r) { return r.listener.get() == listener; });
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
