/*
 * Lets a done callback accept either no argument or the task. The adapter first calls it with
 * none, and calls it again with the task only when the first call failed with a TypeError that
 * reads like a missing argument. Errors from the callback go to Python's unraisable hook instead
 * of the adapter's caller, which gets an empty tuple either way.
 */
#include "module/completion/done_callback.hpp"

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
  // A failed name lookup may have left an error set, and PyObject_Str must not run with one
  // pending.
  PyErr_Clear();
  text += ": ";
  py::Object message = py::Object::steal(PyObject_Str(exception));
  // The UTF-8 buffer belongs to `message`, which must live until the text has been appended.
  const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return text + "<exception str() failed>";
  }
  return text + utf8;
}

// Matches "TypeError: f() missing 1 required positional argument: 'task'", and also the plural "2
// required positional arguments", since the singular is a substring of it.
bool mentions_missing_argument(const std::string& text) {
  return text.find("missing") != std::string::npos && text.find("required positional argument") != std::string::npos;
}

struct DoneCallbackAdapter {
  py::Object cb;
  py::Object handle;

  py::Object operator()(py::CallArguments) {
    if (py::Object::steal(PyObject_CallNoArgs(cb.get()))) return py::check(PyTuple_New(0));
    py::Object first = py::Object::steal(PyErr_GetRaisedException());
    // Stays empty for anything but a TypeError, so the test below fails and the error is reported
    // without a retry.
    std::string first_text;
    if (PyErr_GivenExceptionMatches(first.get(), PyExc_TypeError)) first_text = rendered(first.get());
    if (!mentions_missing_argument(first_text)) {
      // report_callback_error reads the pending error, which fetching `first` had cleared.
      py::restore_exception(std::move(first));
      report_callback_error("done callback", cb);
      return py::check(PyTuple_New(0));
    }
    if (py::Object::steal(PyObject_CallOneArg(cb.get(), handle.get()))) return py::check(PyTuple_New(0));
    // The retry failed too. Its error alone would hide the real one when the
    // first TypeError came from inside the callback's body: chain the first
    // as its context (as `except TypeError: cb(task)` would) and name it.
    py::Object second = py::Object::steal(PyErr_GetRaisedException());
    // This path bypasses report_callback_error, so it has to make this call itself.
    py::notice_interrupt(second);
    // An existing context is kept. PyException_SetContext steals its argument, hence the leaked
    // extra reference.
    if (!py::Object::steal(PyException_GetContext(second.get())))
      PyException_SetContext(second.get(), first.share().leak());
    py::restore_exception(std::move(second));
    PyErr_FormatUnraisable("Exception ignored in done callback %R, called with the task after calling it "
                           "without arguments raised %s",
                           cb.get(), first_text.c_str());
    return py::check(PyTuple_New(0));
  }
};

}  // namespace

py::Object make_done_callback_adapter(py::Object cb, py::Object handle) {
  return py::make_native_callable("DoneCallbackAdapter", DoneCallbackAdapter{std::move(cb), std::move(handle)});
}

// Does nothing when no error is pending; otherwise the error is consumed and the indicator is left
// clear.
void report_callback_error(const char* kind, py::Handle callback) noexcept {
  if (!PyErr_Occurred()) return;
  py::Object raised = py::Object::steal(PyErr_GetRaisedException());
  py::notice_interrupt(raised);
  py::restore_exception(std::move(raised));
  PyErr_FormatUnraisable("Exception ignored in %s %R", kind, callback.get());
}

}  // namespace velmora::module
