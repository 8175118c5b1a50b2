/*
 * Checks and sizes Python sequence arguments before they are iterated, refusing unsuitable ones
 * with a TypeError.
 */
#include "module/tasks/sequence_argument.hpp"

#include <algorithm>
#include <string>

#include "binding/convert.hpp"

namespace velmora::module {

void raise_not_an_instance(py::Handle obj, std::string_view expected) {
  // Handled first because an absent handle has no object whose type could be read below.
  if (obj.is_absent_or_none()) py::raise(PyExc_TypeError, "'None' is not an instance of '" + std::string(expected) + "'");
  py::Object qualname = py::check(PyType_GetQualName(Py_TYPE(obj.get())));
  py::raise(PyExc_TypeError,
            "'" + py::utf8_of(qualname) + "' object is not an instance of '" + std::string(expected) + "'");
}

void refuse_str_or_non_sequence(py::Handle candidate) {
  // A str passes PySequence_Check, so it needs its own refusal.
  if (PyUnicode_Check(candidate.get())) py::raise(PyExc_TypeError, "a 'str' cannot be converted into a list of items");
  if (!PySequence_Check(candidate.get())) raise_not_an_instance(candidate, "Sequence");
}

namespace {
// Reserved ahead on a length nobody vouches for: a few pages of pointers.
constexpr std::size_t kUnvouchedLengthCap = 4096;
}  // namespace

std::size_t length_hint(py::Handle sequence) noexcept {
  PyObject* obj = sequence.get();
  // Exact checks only: a subclass can override __len__ and so takes the capped path.
  if (PyList_CheckExact(obj)) return static_cast<std::size_t>(PyList_GET_SIZE(obj));
  if (PyTuple_CheckExact(obj)) return static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
  Py_ssize_t length = PyObject_Size(obj);
  if (length < 0) {
    PyErr_Clear();
    return 0;
  }
  // A claimed length of 1,000,000 reserves 4096 entries, while 10 reserves 10.
  return std::min(static_cast<std::size_t>(length), kUnvouchedLengthCap);
}

}  // namespace velmora::module
