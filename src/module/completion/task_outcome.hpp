// What task jobs store and how a handle gives it to Python. Each outcome kind
// offers, beside its type, the operations the completion templates call by
// argument-dependent lookup; the main two are
//   copy_for_reading(stored) - taken under an outcome mutex: copies bytes or
//                              takes new references, never runs Python code;
//   to_python(copy)          - outside the mutex: builds the value, or sets
//                              the stored exception and throws PythonError.
// This file holds the outcome of a Python call; the digest of the native
// transform has its own in the tasks room (tasks/digest_outcome.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/error.hpp"
#include "binding/object.hpp"
#include "core/panic.hpp"

namespace velmora::module {

// The outcome of calling a Python callable: its return value, or the
// exception it raised (normalised, with its traceback).
struct CallOutcome {
  py::Object object;
  bool raised = false;
};

inline CallOutcome copy_for_reading(const CallOutcome& outcome) noexcept {
  return {outcome.object.share(), outcome.raised};
}

// The exception a stored outcome raises when read, or an empty Object. Taken
// under an outcome mutex, like copy_for_reading.
inline py::Object raised_error(const CallOutcome& outcome) noexcept {
  return outcome.raised ? outcome.object.share() : py::Object();
}

// Garbage collection of stored outcomes: visit each Python reference once;
// take them out (to be released by the caller, outside any outcome mutex).
inline int visit_python_references(const CallOutcome& outcome, visitproc visit, void* arg) noexcept {
  Py_VISIT(outcome.object.get());
  return 0;
}
inline py::Object take_python_references(CallOutcome& outcome) noexcept { return std::move(outcome.object); }

py::Object to_python(CallOutcome outcome);  // the object itself (None if never stored), or raises it

// Calls `func(*args, **kwargs)` (absent args/kwargs mean none) on an attached
// thread and captures what it returns or raises, any BaseException included.
// A PanicException raised by `func` comes back out as a core::Panic.
CallOutcome call_capturing(py::Handle func, py::Handle args, py::Handle kwargs);

// What a task sees of a failure that its body contained: PanicInTask(message)
// for a panic, the interpreter's MemoryError for memory exhaustion. The
// exception as an object (or the error raised while making it); raised.
py::Object task_failure_exception(const core::Failure& failure);
[[noreturn]] void raise_task_failure(const core::Failure& failure);

namespace detail {
// A PythonError where a task body expected none (making an exception type,
// say), taken out of the indicator: a MemoryError is memory exhaustion, any
// other exception a panic carrying its text, reported here.
core::Failure unexpected_python_error(std::string_view default_message) noexcept;
}  // namespace detail

// The boundary of a task body: runs `body`; returns nothing if it ended
// normally, else the failure that escaped it, classified, with
// `default_message` for one that carried no text.
template <class Body>
std::optional<core::Failure> contain_task_failure(Body&& body, std::string_view default_message) {
  try {
    body();
    return std::nullopt;
  } catch (const py::PythonError&) {
    return detail::unexpected_python_error(default_message);
  } catch (...) {
    return core::classify_current_exception(default_message);
  }
}

}  // namespace velmora::module
