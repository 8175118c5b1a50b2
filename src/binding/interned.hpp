// Interned attribute names used by the binding layer and the module, created
// once and kept for the life of the process. Each returns a borrowed pointer.
#pragma once

#include "binding/object.hpp"

namespace velmora::py::interned {

PyObject* all();       // "__all__"
PyObject* name();      // "__name__"
PyObject* add_note();  // "add_note"

}  // namespace velmora::py::interned
