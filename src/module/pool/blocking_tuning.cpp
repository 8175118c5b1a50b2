// _set_spare_idle_time: the test hook that shortens how long spare stand-ins
// stay (core/BLOCKING.md, "Threads").
#include <chrono>

#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

constexpr py::Signature<1> spare_idle_signature{"_set_spare_idle_time", "", {"seconds"}, 1};

py::Object set_spare_idle_time(py::Handle seconds) {
  const double value = PyFloat_AsDouble(seconds.get());
  if (value == -1.0 && PyErr_Occurred()) py::throw_python_error();
  if (!(value >= 0.0)) py::raise(PyExc_ValueError, "seconds must be a non-negative number");
  const auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
  core::runtime_instance().shared().blocking().set_spare_idle_time(idle);
  return py::none();
}

}  // namespace

PyMethodDef* set_spare_idle_time_def() {
  static PyMethodDef def = py::fastcall_function_def<spare_idle_signature, set_spare_idle_time>(
      "_set_spare_idle_time(seconds)\n--\n\n"
      "For tests: how long a spare stand-in of the shared pool (started if need be) stays idle before it leaves.");
  return &def;
}

}  // namespace velmora::module
