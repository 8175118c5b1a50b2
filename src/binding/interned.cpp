#include "binding/interned.hpp"

#include "binding/error.hpp"
#include "binding/once_object.hpp"

namespace velmora::py::interned {
namespace {

PyObject* intern(OnceObject& cache, const char* text) {
  return cache.get([text] { return check(PyUnicode_InternFromString(text)); });
}

}  // namespace

PyObject* all() {
  static OnceObject cache;
  return intern(cache, "__all__");
}

PyObject* name() {
  static OnceObject cache;
  return intern(cache, "__name__");
}

PyObject* add_note() {
  static OnceObject cache;
  return intern(cache, "add_note");
}

}  // namespace velmora::py::interned
