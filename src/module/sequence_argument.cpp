/*
 * Checks Python arguments that are to be read as lists, raising a TypeError that names the
 * expected type, and estimates their length.
 */
#include "module/sequence_argument.hpp"

#include <string>

#include "binding/convert.hpp"

namespace velmora::module {

void raise_not_an_instance(py::Handle obj, std::string_view expected) {
  if (obj.is_absent_or_none()) py::raise(PyExc_TypeError, "'None' is not an instance of '" + std::string(expected) + "'");
  py::Object qualname = py::check(PyType_GetQualName(Py_TYPE(obj.get())));
  py::raise(PyExc_TypeError,
            "'" + py::utf8_of(qualname) + "' object is not an instance of '" + std::string(expected) + "'");
}

void refuse_str_or_non_sequence(py::Handle candidate) {
  // Tested first because a str passes PySequence_Check too and would be split into characters.
  if (PyUnicode_Check(candidate.get())) py::raise(PyExc_TypeError, "a 'str' cannot be converted into a list of items");
  if (!PySequence_Check(candidate.get())) raise_not_an_instance(candidate, "Sequence");
}

std::size_t length_hint(py::Handle sequence) noexcept {
  Py_ssize_t length = PyObject_Size(sequence.get());
  if (length < 0) {
    // The failed call left a Python error set, which would surface in later, unrelated code.
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(length);
}

}  // namespace velmora::module
