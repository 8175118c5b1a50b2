// The module's functions, as the exec step adds them: each owner defines the
// accessor of its function's method-table entry (with its docstring and text
// signature) beside the function itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::module {

PyMethodDef* is_free_threaded_def();
PyMethodDef* register_worker_def();
PyMethodDef* spawn_coroutine_def();
PyMethodDef* run_level1_def();
PyMethodDef* native_pipeline_transform_def();
PyMethodDef* spawn_native_pipeline_def();
PyMethodDef* batch_spawn_native_pipeline_def();
PyMethodDef* spawn_callable_def();
PyMethodDef* batch_spawn_callable_def();
PyMethodDef* configure_def();
PyMethodDef* worker_count_def();
PyMethodDef* default_worker_count_def();
PyMethodDef* shutdown_def();
PyMethodDef* stats_def();
PyMethodDef* enter_blocking_region_def();
PyMethodDef* leave_blocking_region_def();
PyMethodDef* thread_cap_def();
PyMethodDef* executor_submit_def();  // Executor.submit, bound as a method (module.cpp)
PyMethodDef* blocked_threads_def();
PyMethodDef* watch_blocked_threads_def();
PyMethodDef* unwatch_blocked_threads_def();
PyMethodDef* lock_handover_words_def();
PyMethodDef* set_spare_idle_time_def();
PyMethodDef* set_cautious_stall_def();

// Learns where threads waiting for the interpreter lock sleep and teaches the
// core (interpreter_lock.cpp); called attached, once per module exec.
void learn_interpreter_lock_waits();

}  // namespace velmora::module
