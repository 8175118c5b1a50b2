// The module's three exception types, created once on first use. Each
// accessor returns a borrowed pointer; a failure to create one is the panic
// "Failed to initialize new exception type.".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::module {

PyObject* panic_in_task_type();
PyObject* task_cancelled_type();
PyObject* registration_error_type();

}  // namespace velmora::module
