/*
 * Creates the exception type once through a static cache and turns a panic message into a pending
 * Python exception.
 */
#include "binding/panic_exception.hpp"

#include <cstdio>
#include <cstdlib>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/once_object.hpp"

namespace velmora::py {

PyObject* panic_exception_type() {
  static OnceObject cache;
  return cache.get([] {
    return check(PyErr_NewExceptionWithDoc(
        "velmora.PanicException",
        "Raised when native code panics. It derives from BaseException, not Exception, so\n"
        "`except Exception` handlers do not catch it and it usually ends the program.",
        PyExc_BaseException, nullptr));
  });
}

void set_panic_exception(std::string_view message) noexcept {
  try {
    PyObject* type = panic_exception_type();
    // PyErr_SetObject takes its own reference, so the temporary message may die with this
    // statement.
    PyErr_SetObject(type, from_utf8(message).get());
    return;
  } catch (...) {
  }
  // Reached only when the try block threw; nothing may escape a noexcept function.
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::py
