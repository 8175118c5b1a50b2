// stats(), and the blocking regions of Python code: the pool's view of
// threads that block (core/BLOCKING.md).
#include <chrono>

#include "binding/entry_points.hpp"
#include "binding/error.hpp"
#include "binding/convert.hpp"
#include "core/blocking.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

// PyDict_SetItemString takes its own reference, so `number` releases ours on return. A failure
// throws, and the caller's half-filled dict is released as the stack unwinds.
void set_item(py::Handle dict, const char* key, std::uint64_t value) {
  py::Object number = py::from_u64(value);
  if (PyDict_SetItemString(dict.get(), key, number.get()) < 0) py::throw_python_error();
}

// Every figure is zero before the pool starts.
py::Object stats() {
  // Declared without an initializer, so with no runtime the figures are whatever PoolStats' own
  // defaults give; a field added there needs a default of zero.
  core::PoolStats s;
  // Asks for the runtime only if it exists, so reading the figures doesn't start a pool.
  if (core::Runtime* runtime = core::runtime_if_started()) s = core::collect_stats(runtime->shared());
  py::Object dict = py::check(PyDict_New());
  set_item(dict, "workers", s.workers);
  set_item(dict, "threads", s.threads);
  set_item(dict, "spares", s.spares);
  set_item(dict, "blocked", s.blocked);
  set_item(dict, "queued", s.queued);
  set_item(dict, "peak_running", s.peak_running);
  set_item(dict, "jobs_run", s.jobs_run);
  set_item(dict, "steals", s.steals);
  set_item(dict, "sleeps", s.sleeps);
  set_item(dict, "wakes", s.wakes);
  set_item(dict, "stand_ins_started", s.stand_ins_started);
  return dict;
}

constexpr py::Signature<1> enter_signature{"_enter_blocking_region", "", {"known"}, 1};
constexpr py::Signature<1> leave_signature{"_leave_blocking_region", "", {"token"}, 1};

// Accepts an object of any type by its truth value. PyObject_IsTrue returns 1, 0 or -1, the last
// when the object's __bool__ or __len__ raised; that is checked before the region opens, so a
// failed call leaves none to close.
py::Object enter_blocking_region(py::Handle known) {
  const int is_known = PyObject_IsTrue(known.get());
  if (is_known < 0) py::throw_python_error();
  return py::from_u64(core::enter_blocking_region(is_known ? core::RegionKind::known : core::RegionKind::judged));
}

py::Object leave_blocking_region(py::Handle token) {
  // The error value is also a valid number: 2**64 - 1 converts to the same bits with no error set,
  // so only PyErr_Occurred tells them apart. A token of -1 raises OverflowError and one that is
  // not an int raises TypeError, both before a region is touched.
  const unsigned long long value = PyLong_AsUnsignedLongLong(token.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::throw_python_error();
  core::leave_blocking_region(value);
  return py::none();
}

}  // namespace

PyMethodDef* stats_def() {
  static PyMethodDef def = py::noargs_function_def<stats>(
      "stats",
      "stats()\n--\n\n"
      "A snapshot of the shared pool: its workers, the threads alive and blocked, the\n"
      "jobs queued, and counters since it started (all zero before it starts).");
  return &def;
}

PyMethodDef* enter_blocking_region_def() {
  // The name comes from enter_signature here, while stats passes its own. The docstring must open
  // with that same name, or CPython won't recognize its first line as the signature.
  static PyMethodDef def = py::fastcall_function_def<enter_signature, enter_blocking_region>(
      "_enter_blocking_region(known)\n--\n\n"
      "Open a blocking region on the calling pool thread (nothing elsewhere); returns\n"
      "the token that closes it. `known`: hand the thread's place over as soon as work\n"
      "waits, rather than once its CPU clock shows it blocked.");
  return &def;
}

PyMethodDef* leave_blocking_region_def() {
  static PyMethodDef def = py::fastcall_function_def<leave_signature, leave_blocking_region>(
      "_leave_blocking_region(token)\n--\n\nClose the blocking region that `token` names, if it is still open.");
  return &def;
}

}  // namespace velmora::module
