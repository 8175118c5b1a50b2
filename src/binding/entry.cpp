#include "binding/entry.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::py::detail {

void set_pending_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonError&) {
      if (!PyErr_Occurred()) set_panic_exception("a Python error was signalled but no exception was set");
    } catch (...) {
      const core::Failure failure = core::classify_current_exception(kDefaultPanicMessage);
      if (failure.kind == core::Failure::Kind::out_of_memory) {
        PyErr_NoMemory();
      } else {
        set_panic_exception(failure.message);
      }
    }
  } catch (...) {
    // A failure while converting a failure, or a thread cancelled inside a
    // Python call: neither can go on through the interpreter's frames.
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace velmora::py::detail
