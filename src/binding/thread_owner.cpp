#include "binding/thread_owner.hpp"

#include <sstream>

#include "binding/error.hpp"
#include "core/panic.hpp"

namespace velmora::py {

void ThreadOwner::check(std::string_view type_name) const {
  if (is_current()) return;
  std::ostringstream message;
  message << "assertion failed: current thread == owner thread: " << type_name
          << " is unsendable, but sent to another thread\n  current thread: " << std::this_thread::get_id()
          << "\n  owner thread: " << owner_;
  core::panic(message.str());
}

void ThreadOwner::report_foreign_drop(std::string_view type_name) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  std::string message(type_name);
  message += " is unsendable, but is being dropped on another thread";
  try {
    raise(PyExc_RuntimeError, message);
  } catch (const PythonError&) {
  }
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

}  // namespace velmora::py
