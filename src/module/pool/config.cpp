// The pool configuration functions: configure, worker_count,
// default_worker_count, shutdown and is_free_threaded.
#include <chrono>
#include <string>
#include <variant>

#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/worker_count.hpp"
#include "module/functions.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

constexpr py::Signature<1> configure_signature{"configure", "", {"workers"}, 0};
constexpr auto kShutdownWait = std::chrono::milliseconds(500);

py::Object configure(py::Handle workers) {
  const std::uint64_t requested = workers ? py::to_u64(workers, "workers") : 0;
  // Refused before any thread starts: starting thousands of threads takes
  // seconds and ends in failure long before 2**64 - 1 of them.
  if (const std::uint64_t limit = core::max_worker_count(); requested > limit) {
    PyErr_Format(PyExc_ValueError, "workers must be at most %llu, got %llu", static_cast<unsigned long long>(limit),
                 static_cast<unsigned long long>(requested));
    py::add_note_to_pending("while processing 'workers'");
    py::throw_python_error();
  }
  // The interpreter stays attached while the pool starts; a racing caller
  // that loses the publication gets AlreadyStarted with the winner's size.
  auto outcome = core::configure_runtime(requested);
  if (auto* started = std::get_if<core::AlreadyStarted>(&outcome)) {
    py::raise(PyExc_RuntimeError, "the Velmora worker pool has already started with " +
                                      std::to_string(started->workers) +
                                      " workers, and its size is fixed once it has been used. Set VELMORA_WORKERS "
                                      "before the first Velmora call (or before importing) to change it");
  }
  return py::from_u64(std::get<core::Runtime*>(outcome)->worker_count());
}

py::Object worker_count() {
  core::Runtime* runtime = core::runtime_if_started();
  return runtime != nullptr ? py::from_u64(runtime->worker_count()) : py::none();
}

py::Object default_worker_count() { return py::from_u64(core::default_worker_count()); }

py::Object shutdown() {
  // Stopped first, so that the awaits of event loops on work still queued
  // end at once, not after the threads have left.
  if (core::Runtime* runtime = core::runtime_if_started()) runtime->shared().stop();
  run_after_stop_hook();
  // Detached for the whole wait: pool threads that need the interpreter to
  // finish their current job can take it, finish and leave.
  py::ReleaseInterpreter released;
  core::shutdown_runtime(kShutdownWait);
  return py::none();
}

// Asks sys._is_gil_enabled(); any failure on the way (and a result that is
// not a bool) counts as "not free-threaded", with the error cleared.
py::Object is_free_threaded() {
  py::Object sys = py::Object::steal(PyImport_ImportModule("sys"));
  py::Object is_gil_enabled = sys ? py::Object::steal(PyObject_GetAttrString(sys.get(), "_is_gil_enabled")) : py::Object();
  py::Object enabled = is_gil_enabled ? py::Object::steal(PyObject_CallNoArgs(is_gil_enabled.get())) : py::Object();
  PyErr_Clear();
  return py::boolean(enabled.get() == Py_False);
}

}  // namespace

PyMethodDef* configure_def() {
  static PyMethodDef def = py::fastcall_function_def<configure_signature, configure>(
      "configure(workers=0)\n--\n\n"
      "Set the size of Velmora's shared worker pool.\n\n"
      "`workers = 0` selects the automatic count (one worker per logical CPU plus a small\n"
      "blocking headroom). The pool is process-wide and its size is fixed once it starts,\n"
      "so this must run before any Velmora operation; otherwise a `RuntimeError` reports\n"
      "the size that is actually running, and `VELMORA_WORKERS` is the way to configure a\n"
      "pool that something else started first.");
  return &def;
}

PyMethodDef* worker_count_def() {
  static PyMethodDef def = py::noargs_function_def<worker_count>(
      "worker_count",
      "worker_count()\n--\n\nNumber of workers in the shared pool, or `None` if the pool has not started.");
  return &def;
}

PyMethodDef* default_worker_count_def() {
  static PyMethodDef def = py::noargs_function_def<default_worker_count>(
      "default_worker_count",
      "default_worker_count()\n--\n\nThe worker count that `configure(0)` would choose on this machine.");
  return &def;
}

PyMethodDef* shutdown_def() {
  static PyMethodDef def = py::noargs_function_def<shutdown>(
      "shutdown",
      "shutdown()\n--\n\n"
      "Stop Velmora's background workers before the interpreter shuts down.\n\n"
      "Registered as an `atexit` hook by the `velmora` package. Deliberately does not\n"
      "join worker threads, because a worker blocked on the interpreter lock cannot exit\n"
      "while the caller holds it; instead it flips the stop flag and waits briefly for\n"
      "workers to observe it, so they cannot touch the interpreter mid-finalization.");
  return &def;
}

PyMethodDef* is_free_threaded_def() {
  static PyMethodDef def = py::noargs_function_def<is_free_threaded>(
      "is_free_threaded",
      "is_free_threaded()\n--\n\n"
      "Check whether the active Python runtime has free-threading (PEP 779 / No-GIL) enabled.");
  return &def;
}

}  // namespace velmora::module
