// Placeholder exec step; the module surface replaces it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int exec_module(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.1.2");
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velmora_sys", "Python extension module definition.", 0, nullptr, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velmora_sys() { return PyModuleDef_Init(&module_def); }
