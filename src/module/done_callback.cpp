/*
 * Turns a callback of either form into one native callable: it first calls without arguments and,
 * on failure, searches the exception's text to choose between a second call with the handle and
 * passing the error on.
 */
#include "module/done_callback.hpp"

#include <string>

#include "binding/binding.hpp"

namespace velmora::module {
namespace {

// "{qualified type name}: {str(exception)}", as the retry rule reads it.
std::string rendered(PyObject* exception) {
  std::string text = "<unknown>";
  if (py::Object qualname = py::Object::steal(PyType_GetQualName(Py_TYPE(exception)))) {
    if (const char* utf8 = PyUnicode_AsUTF8(qualname.get())) text = utf8;
  }
  // A failed name lookup leaves an error set, and PyObject_Str must not be called with one
  // pending.
  PyErr_Clear();
  text += ": ";
  py::Object message = py::Object::steal(PyObject_Str(exception));
  const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return text + "<exception str() failed>";
  }
  return text + utf8;
}

// Both phrases must occur: "cb() missing 1 required positional argument: 'task'" matches, as does
// the plural "arguments"; "takes 1 positional argument but 2 were given" does not.
bool asks_for_an_argument(PyObject* exception) {
  if (!PyErr_GivenExceptionMatches(exception, PyExc_TypeError)) return false;
  std::string text = rendered(exception);
  return text.find("missing") != std::string::npos && text.find("required positional argument") != std::string::npos;
}

struct DoneCallbackAdapter {
  py::Object cb;
  py::Object handle;

  py::Object operator()(py::CallArguments) {
    py::Object returned = py::Object::steal(PyObject_CallNoArgs(cb.get()));
    if (!returned) {
      // Taking the exception clears the error indicator, so rendering it may call Python; an error
      // that is not retried is put back.
      py::Object error = py::Object::steal(PyErr_GetRaisedException());
      if (!asks_for_an_argument(error.get())) {
        py::restore_exception(std::move(error));
        py::throw_python_error();
      }
      error.reset();
      returned = py::check(PyObject_CallOneArg(cb.get(), handle.get()));
    }
    return py::check(PyTuple_New(0));
  }
};

}  // namespace

py::Object make_done_callback_adapter(py::Object cb, py::Object handle) {
  return py::make_native_callable("DoneCallbackAdapter", DoneCallbackAdapter{std::move(cb), std::move(handle)});
}

}  // namespace velmora::module
