#include "binding/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace velmora::py::detail {

namespace {

std::string_view panic_text(std::string_view message) {
  return message.empty() ? default_panic_message : message;
}

}  // namespace

void set_pending_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PythonError&) {
      if (!PyErr_Occurred()) set_panic_exception("a Python error was signalled but no exception was set");
    } catch (const core::Panic& panic) {
      set_panic_exception(panic_text(panic.message()));  // reported when it was raised
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();  // an allocation that fails is the interpreter's MemoryError, not a panic
    } catch (const std::length_error&) {
      PyErr_NoMemory();  // a size beyond what any allocation can hold
    } catch (const std::exception& error) {
      core::report_panic(error.what());
      set_panic_exception(panic_text(error.what()));
    } catch (...) {
      core::report_panic(std::string(default_panic_message));
      set_panic_exception(default_panic_message);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace velmora::py::detail
