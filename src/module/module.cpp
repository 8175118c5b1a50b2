// The extension module: its definition, the exported initialisation function
// and the exec step that fills a new module object.
#include "binding/binding.hpp"
#include "core/worker.hpp"
#include "module/classes.hpp"
#include "module/exceptions.hpp"
#include "module/fork_inheritance.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

void add_exception(py::Handle module, const char* name, PyObject* type) {
  py::module_add(module, py::from_utf8(name), py::Object::borrow(type));
}

void add_class(py::Handle module, py::HeapTypeBase& cls) {
  PyTypeObject* type = cls.ready();
  py::module_add(module, py::from_utf8(cls.short_name()), py::Object::borrow(reinterpret_cast<PyObject*>(type)));
}

py::Object bound_function(py::Handle module, PyMethodDef* def) {
  py::Object module_name = py::check(PyModule_GetNameObject(module.get()));
  return py::check(PyCFunction_NewEx(def, module.get(), module_name.get()));
}

// A builtin function bound to the module, added under its own __name__.
void add_function(py::Handle module, PyMethodDef* def) {
  py::Object function = bound_function(module, def);
  py::Object name = py::check(PyObject_GetAttr(function.get(), py::interned::name()));
  py::module_add(module, name, std::move(function));
}

// The same, left out of `__all__`: what the package builds on.
void add_package_function(py::Handle module, PyMethodDef* def) {
  py::Object function = bound_function(module, def);
  py::check(PyModule_AddObjectRef(module.get(), def->ml_name, function.get()));
}

// A function the package makes a method of one of its classes: wrapped so
// that, as a class attribute, it binds to the instance as a Python function
// does, and added as `attribute`, left out of `__all__`.
void add_package_method(py::Handle module, PyMethodDef* def, const char* attribute) {
  py::Object method = py::check(PyInstanceMethod_New(bound_function(module, def).get()));
  py::check(PyModule_AddObjectRef(module.get(), attribute, method.get()));
}

py::Object exec_body(py::Handle module) {
  if (!PyModule_Check(module.get())) py::raise(PyExc_TypeError, "the exec step was given an object that is not a module");

  // Before any pool starts: a pool thread that lingers attached to the
  // interpreter after a Python job detaches as soon as it runs out of jobs.
  core::set_pool_idle_hook(&py::stop_lingering);
  // A forked child completes the records of work the parent had in flight.
  install_fork_handlers();
  // Before any region is judged: which futex waits are turns of the
  // interpreter lock.
  learn_interpreter_lock_waits();

  add_exception(module, "PanicInTask", panic_in_task_type());
  add_exception(module, "TaskCancelled", task_cancelled_type());
  add_exception(module, "RegistrationError", registration_error_type());

  for (py::HeapTypeBase* cls : {&cancellation_token_class(), &registered_worker_class(), &native_task_class(),
                                &callable_task_class(), &batch_native_task_class(), &batch_callable_task_class()}) {
    add_class(module, *cls);
  }

  for (PyMethodDef* def : {is_free_threaded_def(), register_worker_def(), spawn_coroutine_def(), run_level1_def(),
                           native_pipeline_transform_def(), spawn_native_pipeline_def(),
                           batch_spawn_native_pipeline_def(), spawn_callable_def(), batch_spawn_callable_def(),
                           configure_def(), worker_count_def(), default_worker_count_def(), shutdown_def(),
                           stats_def()}) {
    add_function(module, def);
  }

  py::module_add(module, py::from_utf8("__version__"), py::from_utf8(VELMORA_VERSION));

  // Not public API, so not in __all__: what the package builds its blocking
  // waits and blocking() on, the executor's calls and its submit, the
  // interpreter lock's words, the blocked threads (velmora.distributed), the
  // test hooks, and the text with which its executor fails a forked child's
  // futures (the module's own records use it too).
  for (PyMethodDef* def : {enter_blocking_region_def(), leave_blocking_region_def(), thread_cap_def(),
                           blocked_threads_def(), watch_blocked_threads_def(), unwatch_blocked_threads_def(),
                           lock_handover_words_def(), set_spare_idle_time_def(), set_cautious_stall_def()}) {
    add_package_function(module, def);
  }
  add_package_method(module, executor_submit_def(), "_executor_submit");
  for (py::HeapTypeBase* cls : {&completion_watch_class(), &executor_calls_class()}) {
    PyTypeObject* type = cls->ready();
    py::check(PyModule_AddObjectRef(module.get(), cls->short_name(), reinterpret_cast<PyObject*>(type)));
  }
  py::check(PyModule_AddObjectRef(module.get(), "_FORKED_AWAY_MESSAGE", py::from_utf8(kForkedAwayMessage).get()));
  return py::none();
}

int exec_module(PyObject* module) {
  return py::Object::steal(py::guarded([module] { return exec_body(module); })) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velmora_sys",
    "Python extension module definition.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmora::module

PyMODINIT_FUNC PyInit__velmora_sys() { return PyModuleDef_Init(&velmora::module::module_def); }
