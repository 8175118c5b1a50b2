#include "binding/panic_exception.hpp"

#include <cstdio>
#include <cstdlib>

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
    Object text = check(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyErr_SetObject(type, text.get());
    return;
  } catch (...) {
  }
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::py
