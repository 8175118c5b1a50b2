#include "module/completion/task_outcome.hpp"

#include "binding/error.hpp"
#include "core/panic.hpp"
#include "module/exceptions.hpp"

namespace velmora::module {

py::Object to_python(CallOutcome outcome) {
  if (!outcome.object) return py::none();  // never stored
  if (!outcome.raised) return std::move(outcome.object);
  py::restore_exception(std::move(outcome.object));
  py::throw_python_error();
}

CallOutcome call_capturing(py::Handle func, py::Handle args, py::Handle kwargs) {
  PyObject* returned = nullptr;
  if (!args && !kwargs) {
    returned = PyObject_CallNoArgs(func.get());
  } else if (!args) {
    returned = PyObject_VectorcallDict(func.get(), nullptr, 0, kwargs.get());
  } else {
    returned = PyObject_Call(func.get(), args.get(), kwargs.get());
  }
  if (returned != nullptr) return {py::Object::steal(returned), false};
  return {py::take_raised_exception(), true};
}

CallOutcome panic_in_task_outcome(std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  PyObject* exception = text == nullptr ? nullptr : PyObject_CallOneArg(panic_in_task_type(), text);
  Py_XDECREF(text);
  if (exception != nullptr) return {py::Object::steal(exception), true};
  return {py::Object::steal(PyErr_GetRaisedException()), true};
}

namespace detail {

std::string current_panic_text(std::string_view default_message) noexcept {
  try {
    try {
      throw;
    } catch (const core::Panic& panic) {
      return panic.message().empty() ? std::string(default_message) : panic.message();
    } catch (const py::PythonError&) {
      // A Python error where none was expected (making an exception type,
      // say): it ends the contained region like a panic and must not stay
      // pending on this thread.
      py::Object pending = py::Object::steal(PyErr_GetRaisedException());
      std::string text = pending ? py::to_display_string(pending) : std::string(default_message);
      core::report_panic(text);
      return text;
    } catch (const std::exception& error) {
      std::string text = *error.what() ? error.what() : std::string(default_message);
      core::report_panic(text);
      return text;
    } catch (...) {
      core::report_panic(std::string(default_message));
      return std::string(default_message);
    }
  } catch (...) {
    return {};  // out of memory while copying the text
  }
}

}  // namespace detail
}  // namespace velmora::module
