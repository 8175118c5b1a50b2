// TEMPORARY: stand-ins for the functions and classes still being built, so the
// module builds and imports meanwhile. Each owner deletes its entries here
// when its own definition lands (with the docstring moved beside it).
#include "binding/binding.hpp"
#include "module/classes.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

// Ignores its arguments, so a call with wrong or absent ones still ends in NotImplementedError,
// not in an argument TypeError. The lambda states its return type because it has no return
// statement: deduction would give void.
PyObject* not_implemented(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
  return py::guarded([]() -> py::Object { py::raise(PyExc_NotImplementedError, "not built yet"); });
}

// The returned struct keeps both pointers without copying the text, so they must outlive it; the
// callers below pass string literals.
PyMethodDef pending_def(const char* name, const char* doc) {
  // CPython picks the calling convention from the flags, so they must change together with the
  // four-parameter signature of not_implemented. The step through void (*)() avoids the compiler's
  // warning about casting between incompatible function types.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_implemented)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// Carries no data, so one type can serve all four placeholder classes below.
struct PendingTaskState {};

}  // namespace

PyMethodDef* native_pipeline_transform_def() {
  // Static because CPython function objects keep a pointer to their PyMethodDef; each call returns
  // the same address. CPython takes the text before "--" as the signature to show, so
  // introspection reports rounds=100 although nothing here applies that default.
  static PyMethodDef def = pending_def(
      "native_pipeline_transform",
      "native_pipeline_transform(payload, rounds=100)\n--\n\n"
      "A CPU-intensive native computation step (cryptographic mixing and hashing).\n"
      "Releases the GIL while running to simulate a real-world native compute task.");
  return &def;
}

PyMethodDef* spawn_native_pipeline_def() {
  static PyMethodDef def = pending_def(
      "spawn_native_pipeline",
      "spawn_native_pipeline(payload, rounds=100)\n--\n\n"
      "Spawn a native compute pipeline task directly onto Velmora's work-stealing pool,\n"
      "returning an awaitable NativeTask.");
  return &def;
}

PyMethodDef* batch_spawn_native_pipeline_def() {
  static PyMethodDef def = pending_def(
      "batch_spawn_native_pipeline",
      "batch_spawn_native_pipeline(payloads, rounds=100)\n--\n\n"
      "Vectorized batch dispatch of multiple native compute tasks across Velmora workers.");
  return &def;
}

PyMethodDef* spawn_callable_def() {
  static PyMethodDef def = pending_def(
      "spawn_callable",
      "spawn_callable(func, args=None, kwargs=None)\n--\n\n"
      "Spawn any arbitrary Python callable directly onto Velmora's work-stealing pool.");
  return &def;
}

PyMethodDef* batch_spawn_callable_def() {
  static PyMethodDef def = pending_def(
      "batch_spawn_callable",
      "batch_spawn_callable(func, args_list)\n--\n\n"
      "Vectorized batch dispatch of multiple Python callables across Velmora workers.");
  return &def;
}

py::HeapTypeBase& native_task_class() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid. The empty braces pass no extra slots.
  static py::HeapType<PendingTaskState> cls(
      "builtins.NativeTask", "An awaitable native task handle driven directly by Velmora's work-stealing pool.", {});
  return cls;
}

py::HeapTypeBase& callable_task_class() {
  static py::HeapType<PendingTaskState> cls(
      "builtins.CallableTask", "An awaitable generic Python callable task executed on Velmora's work-stealing pool.",
      {});
  return cls;
}

py::HeapTypeBase& batch_native_task_class() {
  static py::HeapType<PendingTaskState> cls(
      "builtins.BatchNativeTask", "An awaitable batch of native tasks executed in parallel across Velmora workers.",
      {});
  return cls;
}

py::HeapTypeBase& batch_callable_task_class() {
  // Shares its state type with the other three classes but is a static of its own, so each
  // accessor hands out a separate class object.
  static py::HeapType<PendingTaskState> cls(
      "builtins.BatchCallableTask",
      "An awaitable batch of Python callables executed in parallel across Velmora workers.", {});
  return cls;
}

}  // namespace velmora::module
