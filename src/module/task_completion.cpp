#include "module/task_completion.hpp"

#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "binding/error.hpp"
#include "binding/interpreter.hpp"

namespace velmora::module {
namespace {

// The interpreter's standard report on sys.stderr. SystemExit is displayed
// rather than handed to PyErr_PrintEx, which would end the process from
// whatever thread happens to complete the task.
void report_callback_error() noexcept {
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject* exception = PyErr_GetRaisedException();
    PyErr_DisplayException(exception);
    Py_DECREF(exception);
    return;
  }
  PyErr_PrintEx(0);
}

}  // namespace

void call_done_callbacks(std::vector<py::Object> adapters) noexcept {
  for (py::Object& adapter : adapters) {
    PyObject* returned = PyObject_CallNoArgs(adapter.get());
    if (returned == nullptr) {
      report_callback_error();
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
  settle_if_inherited();
  std::vector<py::Object> fired;
  {
    std::lock_guard lock(callbacks_mutex_);
    if (is_complete()) {
      fired.push_back(std::move(adapter));
    } else {
      // Listed before the callback is stored: a fork between the two finds
      // the record listed, so a child settles it (and calls what it finds).
      join_fork_list();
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

py::Object TaskCompletion::result() {
  settle_if_inherited();
  if (forked_away_) py::raise(PyExc_RuntimeError, std::string(kForkedAwayMessage));
  return read_outcome();
}

void TaskCompletion::settle_inherited() noexcept {
  const std::uint32_t now = fork_generation();
  std::uint32_t seen = born_in_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == now) return;  // settled already, by this thread or another
    if (seen == kSettling) {
      std::this_thread::yield();  // another thread is settling it: briefly, without Python
      seen = born_in_.load(std::memory_order_acquire);
      continue;
    }
    if (born_in_.compare_exchange_weak(seen, kSettling, std::memory_order_acquire, std::memory_order_acquire)) break;
  }
  // Alone with the record now. A callback list caught half-changed by a
  // thread that did not survive is forgotten (leaked) rather than read.
  if (callbacks_mutex_.reset_after_fork()) new (&callbacks_) std::vector<py::Object>();
  reset_outcome_locks_after_fork();
  std::vector<py::Object> fired;
  if (remaining_.load(std::memory_order_relaxed) != 0) {
    forked_away_ = true;
    remaining_.store(0, std::memory_order_release);
    fired = std::exchange(callbacks_, {});
  }
  born_in_.store(now, std::memory_order_release);
  if (fired.empty()) return;
  try {
    py::AttachInterpreter attached;  // callers are attached already, bar none
    call_done_callbacks(std::move(fired));
  } catch (...) {
    // Cannot attach (the interpreter is finalizing): the callbacks are dropped.
  }
}

}  // namespace velmora::module
