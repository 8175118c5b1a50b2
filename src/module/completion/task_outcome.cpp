/*
 * Turns Python exceptions into stored data and back. A job captures a call's return value or
 * exception, and a later read returns the one or raises the other. Failures outside that capture
 * are classified first, then become exceptions, with memory exhaustion kept apart from panics.
 */
#include "module/completion/task_outcome.hpp"

#include "binding/error.hpp"
#include "module/exceptions.hpp"

namespace velmora::module {

py::Object to_python(CallOutcome outcome) {
  if (!outcome.object) return py::none();  // never stored
  if (!outcome.raised) return std::move(outcome.object);
  py::restore_exception(std::move(outcome.object));
  py::throw_python_error();
}

CallOutcome call_capturing(py::Handle func, py::Handle args, py::Handle kwargs) {
  py::Object returned;
  if (!args && !kwargs) {
    returned = py::Object::steal(PyObject_CallNoArgs(func.get()));
  } else if (!args) {
    // PyObject_Call needs a tuple even for no positional arguments; this form takes a count of 0
    // and a null array instead.
    returned = py::Object::steal(PyObject_VectorcallDict(func.get(), nullptr, 0, kwargs.get()));
  } else {
    returned = py::Object::steal(PyObject_Call(func.get(), args.get(), kwargs.get()));
  }
  if (returned) return {std::move(returned), false};
  return {py::take_raised_exception(), true};
}

py::Object task_failure_exception(const core::Failure& failure) {
  // The message is ignored for this kind, so it may be empty.
  if (failure.kind == core::Failure::Kind::out_of_memory) return py::memory_error();
  return py::new_exception(panic_in_task_type(), failure.message);
}

void raise_task_failure(const core::Failure& failure) {
  if (failure.kind == core::Failure::Kind::out_of_memory) {
    PyErr_NoMemory();
    py::throw_python_error();
  }
  py::raise(panic_in_task_type(), failure.message);
}

namespace detail {

core::Failure unexpected_python_error(std::string_view default_message) noexcept {
  // Clears the indicator. If nothing was pending this is null, which matches no exception type, so
  // the failure becomes a panic carrying `default_message`.
  py::Object pending = py::Object::steal(PyErr_GetRaisedException());
  if (PyErr_GivenExceptionMatches(pending.get(), PyExc_MemoryError)) return {core::Failure::Kind::out_of_memory, {}};
  try {
    core::Failure failure{core::Failure::Kind::panic,
                          pending ? py::to_display_string(pending) : std::string(default_message)};
    core::report_panic(failure.message);
    return failure;
  } catch (...) {
    // Nothing may escape a noexcept function, so the text is given up and the kind kept.
    return {core::Failure::Kind::panic, {}};  // no memory left for the text
  }
}

}  // namespace detail
}  // namespace velmora::module
