// Iterating a Python iterable from native code.
#pragma once

#include <utility>

#include "binding/error.hpp"

namespace velmora::py {

// Calls `each(Object item)` for every item that iter(iterable) yields, in
// order. An error of iter() or of the iteration itself throws PythonError.
template <class Each>
void for_each_in(Handle iterable, Each&& each) {
  Object iterator = check(PyObject_GetIter(iterable.get()));
  while (Object item = Object::steal(PyIter_Next(iterator.get()))) each(std::move(item));
  if (PyErr_Occurred()) throw_python_error();
}

}  // namespace velmora::py
