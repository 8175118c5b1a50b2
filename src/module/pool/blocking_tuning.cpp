// Test hooks for the shared pool's stand-ins (core/BLOCKING.md): how long a
// spare stays, and how long a futex wait that cannot be told from a turn of
// the interpreter lock must last before it counts as blocked.
#include <chrono>

#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

constexpr py::Signature<1> spare_idle_signature{"_set_spare_idle_time", "", {"seconds"}, 1};
constexpr py::Signature<1> cautious_stall_signature{"_set_cautious_stall", "", {"seconds"}, 1};

std::chrono::steady_clock::duration as_duration(py::Handle seconds) {
  const double value = PyFloat_AsDouble(seconds.get());
  if (value == -1.0 && PyErr_Occurred()) py::throw_python_error();
  if (!(value >= 0.0 && value < 1e9)) py::raise(PyExc_ValueError, "seconds must be a non-negative number");
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

py::Object set_spare_idle_time(py::Handle seconds) {
  const auto idle = as_duration(seconds);
  core::runtime_instance().shared().blocking().set_spare_idle_time(idle);
  return py::none();
}

py::Object set_cautious_stall(py::Handle seconds) {
  const auto stall = as_duration(seconds);
  core::runtime_instance().shared().blocking().set_cautious_stall(stall);
  return py::none();
}

}  // namespace

PyMethodDef* set_spare_idle_time_def() {
  static PyMethodDef def = py::fastcall_function_def<spare_idle_signature, set_spare_idle_time>(
      "_set_spare_idle_time(seconds)\n--\n\n"
      "For tests: how long a spare stand-in of the shared pool (started if need be) stays idle before it leaves.");
  return &def;
}

PyMethodDef* set_cautious_stall_def() {
  static PyMethodDef def = py::fastcall_function_def<cautious_stall_signature, set_cautious_stall>(
      "_set_cautious_stall(seconds)\n--\n\n"
      "For tests: how long a futex wait that cannot be told from a turn of the interpreter lock must\n"
      "last, while other threads run, before the shared pool (started if need be) stands in for it.");
  return &def;
}

}  // namespace velmora::module
