/*
 * Converts single values between Python and native types. Failures in argument conversions end in
 * fail_with_note, which adds the parameter's name to the pending exception and throws. The expect
 * functions return the same borrowed handle they were given, while the from functions return a new
 * owned object.
 */
#include "binding/convert.hpp"

#include "binding/error.hpp"

namespace velmora::py {
namespace {

// An exception must already be pending, since the note is attached to it.
[[noreturn]] void fail_with_note(std::string_view parameter) {
  std::string note = "while processing '";
  note += parameter;
  note += "'";
  add_note_to_pending(note);
  throw_python_error();
}

std::string type_name_of(PyTypeObject* type) {
  Object qualname = Object::steal(PyType_GetQualName(type));
  if (!qualname) {
    // Drops the failed lookup's error, as the caller is about to set its own TypeError.
    PyErr_Clear();
    return type->tp_name;
  }
  return utf8_of(qualname);
}

Handle expect_type(Handle arg, PyTypeObject* expected, std::string_view parameter) {
  if (arg && PyObject_TypeCheck(arg.get(), expected)) return arg;
  const std::string expected_name = type_name_of(expected);
  // A null handle is reported as None too, which keeps Py_TYPE off a null pointer.
  const std::string message = arg.is_absent_or_none()
                                  ? "'None' is not an instance of '" + expected_name + "'"
                                  : "'" + type_name_of(Py_TYPE(arg.get())) + "' object is not an instance of '" +
                                        expected_name + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  fail_with_note(parameter);
}

}  // namespace

std::uint64_t to_u64(Handle arg, std::string_view parameter) {
  Object index = Object::steal(PyNumber_Index(arg.get()));
  if (!index) fail_with_note(parameter);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the error return and the valid value 2^64 - 1; only PyErr_Occurred tells them
  // apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(parameter);
  return value;
}

Handle expect_str(Handle arg, std::string_view parameter) { return expect_type(arg, &PyUnicode_Type, parameter); }
Handle expect_tuple(Handle arg, std::string_view parameter) { return expect_type(arg, &PyTuple_Type, parameter); }
Handle expect_dict(Handle arg, std::string_view parameter) { return expect_type(arg, &PyDict_Type, parameter); }
Handle expect_instance(Handle arg, PyTypeObject* type, std::string_view parameter) {
  return expect_type(arg, type, parameter);
}

std::string utf8_of(Handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

Object from_u64(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }

Object from_utf8(std::string_view text) {
  // Malformed UTF-8 becomes replacement characters instead of raising.
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace velmora::py
