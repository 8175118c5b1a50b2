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

#include "binding/object.hpp"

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

// A failed outcome holding PanicInTask(message) (or the error raised while
// making it).
CallOutcome panic_in_task_outcome(std::string_view message);

namespace detail {
// The text of the exception being handled (inside a catch block), reporting
// it as a panic unless it is a core::Panic, which was reported when raised.
std::string current_panic_text(std::string_view default_message) noexcept;
}  // namespace detail

// Runs `body`; returns nothing if it ended normally, else the text of the
// panic (or other exception) that escaped it, `default_message` when it
// carried none.
template <class Body>
std::optional<std::string> contain_panic(Body&& body, std::string_view default_message) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    return detail::current_panic_text(default_message);
  }
}

}  // namespace velmora::module
