// Python errors on the native side.
//
// Native code signals "a Python exception is set in the error indicator" by
// throwing `PythonError`; only the entry protocol (entry.hpp) catches it and
// returns the failure value to the interpreter. Everything else that escapes a
// body (core::Panic, any other C++ exception) becomes `PanicException`.
#pragma once

#include <string>
#include <string_view>

#include "binding/object.hpp"

namespace velmora::py {

// Thrown after a Python exception was set. Deliberately not a std::exception,
// so that a `catch (const std::exception&)` never swallows a Python error.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Sets `type(message)` as the current exception and throws PythonError. Like
// `raise` in an except block, the exception being handled becomes its
// __context__.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// `type(message)` as an object, for an outcome rather than the indicator;
// the message is decoded as UTF-8 with invalid bytes replaced. When making
// it fails, the exception raised while making it stands in: never empty.
Object new_exception(PyObject* type, std::string_view message) noexcept;

// The interpreter's MemoryError, as an object.
Object memory_error() noexcept;

// A C API result: a new reference, or NULL with an exception set.
inline Object check(PyObject* new_reference) {
  if (new_reference == nullptr) throw_python_error();
  return Object::steal(new_reference);
}
// A C API status: negative with an exception set.
inline int check(int status) {
  if (status < 0) throw_python_error();
  return status;
}

// Appends `note` to the pending exception (through its `add_note` method)
// and leaves it pending. If adding the note fails, the original exception
// stays pending unchanged.
void add_note_to_pending(std::string_view note) noexcept;

// Takes the pending exception out of the error indicator (strong reference,
// never NULL; a missing exception becomes SystemError), for a job that keeps
// it as an outcome: a KeyboardInterrupt is also noticed (interrupt_watch.hpp). A PanicException
// raised by Python code is not returned: its banner and traceback are written
// to standard error and it becomes core::panic(str(exception)) again, so a
// task body containing panics reports it as a panic, not a Python error.
Object take_raised_exception();

// Sets `exception` (an exception instance) as the pending exception.
inline void restore_exception(Object exception) noexcept {
  PyErr_SetRaisedException(exception.leak());
}

// str(obj) as UTF-8; "<str() failed>" when str() raises (error cleared).
std::string to_display_string(Handle obj);

}  // namespace velmora::py
