/*
 * Creates each exception type as a direct subclass of Exception when its accessor first runs, and
 * hands back the cached object from then on.
 */
#include "module/exceptions.hpp"

#include "binding/error.hpp"
#include "binding/once_object.hpp"
#include "core/panic.hpp"

namespace velmora::module {
namespace {

// `cache` must belong to one type: a shared one would give later callers the first type made,
// whatever `name` they pass.
PyObject* exception_type(py::OnceObject& cache, const char* name, const char* doc) {
  return cache.get([&] {
    PyObject* type = PyErr_NewExceptionWithDoc(name, doc, PyExc_Exception, nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      core::panic("Failed to initialize new exception type.");
    }
    // PyErr_NewExceptionWithDoc returns a new reference, so it is stolen here rather than
    // borrowed.
    return py::Object::steal(type);
  });
}

}  // namespace

PyObject* panic_in_task_type() {
  static py::OnceObject cache;
  return exception_type(cache, "velmora.PanicInTask",
                        "Raised when an in-flight native task panics inside Velmora's shared executor.");
}

PyObject* task_cancelled_type() {
  static py::OnceObject cache;
  return exception_type(cache, "velmora.TaskCancelled", "Raised when a task is cancelled cooperatively.");
}

PyObject* registration_error_type() {
  static py::OnceObject cache;
  return exception_type(cache, "velmora.RegistrationError",
                        "Raised when worker registration fails or is invoked with invalid state.");
}

}  // namespace velmora::module
