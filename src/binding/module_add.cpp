/*
 * Exports a value from a module: the name is listed in __all__ first, then bound as an attribute.
 */
#include "binding/module_add.hpp"

#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "core/panic.hpp"

namespace velmora::py {
namespace {

Object all_list(Handle module) {
  Object all = Object::steal(PyObject_GetAttr(module.get(), interned::all()));
  if (all) return all;
  // Only a missing attribute means there is no list yet; another lookup error propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
  PyErr_Clear();
  all = check(PyList_New(0));
  check(PyObject_SetAttr(module.get(), interned::all(), all.get()));
  return all;
}

}  // namespace

void module_add(Handle module, Handle name, Object value) {
  Object all = all_list(module);
  // An __all__ that is not a list, such as a tuple, panics just like a failed append.
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) < 0) {
    PyErr_Clear();
    core::panic("could not append __name__ to __all__");
  }
  check(PyObject_SetAttr(module.get(), name.get(), value.get()));
}

}  // namespace velmora::py
