/*
 * Moves failures between the interpreter's error indicator, owned exception objects and C++
 * exceptions. Taking an exception out leaves the indicator clear, so Python calls can run before
 * it is restored or kept as a value. All of it uses the C API, so the calling thread must be
 * attached.
 */
#include "binding/error.hpp"

#include "binding/convert.hpp"
#include "binding/interned.hpp"
#include "binding/interrupt_watch.hpp"
#include "binding/panic_exception.hpp"
#include "core/panic.hpp"

namespace velmora::py {

void raise(PyObject* type, std::string_view message) {
  // If decoding the message throws, that exception is the one left pending and `type` is never
  // raised.
  PyErr_SetObject(type, from_utf8(message).get());
  throw_python_error();
}

Object new_exception(PyObject* type, std::string_view message) noexcept {
  try {
    return check(PyObject_CallOneArg(type, from_utf8(message).get()));
  } catch (const PythonError&) {
    return Object::steal(PyErr_GetRaisedException());
  }
}

Object memory_error() noexcept {
  PyErr_NoMemory();
  return Object::steal(PyErr_GetRaisedException());
}

void add_note_to_pending(std::string_view note) noexcept {
  // Taken out first because the calls below must not run with an exception set.
  Object exception = Object::steal(PyErr_GetRaisedException());
  if (!exception) return;
  try {
    Object text = from_utf8(note);
    check(PyObject_CallMethodOneArg(exception.get(), interned::add_note(), text.get()));
  } catch (const PythonError&) {
    PyErr_Clear();  // a failure to add the note is dropped: the original error is what matters
  }
  restore_exception(std::move(exception));
}

std::string to_display_string(Handle obj) {
  Object text = Object::steal(PyObject_Str(obj.get()));
  if (!text) {
    PyErr_Clear();
    return "<str() failed>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  // A string with a lone surrogate such as U+D800 has no UTF-8 form and ends here, although str()
  // succeeded.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<str() failed>";
  }
  // The buffer belongs to `text`, so it is copied before `text` is released.
  return std::string(utf8, static_cast<std::size_t>(size));
}

Object take_raised_exception() {
  Object exception = Object::steal(PyErr_GetRaisedException());
  if (!exception) {
    PyErr_SetString(PyExc_SystemError, "an error was reported but no exception is set");
    exception = Object::steal(PyErr_GetRaisedException());
  }
  notice_interrupt(exception);
  PyObject* panic_type = panic_exception_type();
  // Subclasses of the panic type match too.
  if (!PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(panic_type))) return exception;
  std::string message = to_display_string(exception);
  PySys_WriteStderr("velmora: a PanicException raised by Python code resumes as a native panic; its traceback:\n");
  PyErr_DisplayException(exception.get());
  core::panic(std::move(message));
}

}  // namespace velmora::py
