#include "binding/thread_owner.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "binding/object.hpp"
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
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

void ThreadOwner::keep_abandoned(const void* state, std::size_t size) noexcept {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::unique_ptr<std::byte[]>>;  // never destroyed
  try {
    auto copy = std::make_unique<std::byte[]>(size);
    std::memcpy(copy.get(), state, size);
    std::lock_guard lock(mutex);
    abandoned->push_back(std::move(copy));
  } catch (...) {
    // Out of memory: the state is simply leaked unrecorded.
  }
}

}  // namespace velmora::py
