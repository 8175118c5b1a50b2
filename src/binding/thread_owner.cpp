#include "binding/thread_owner.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "binding/object.hpp"
#include "core/panic.hpp"

namespace velmora::py {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

// The calling thread's life record, made on first need and marked ended when
// the thread's thread-local objects are destroyed.
struct CurrentLife {
  std::shared_ptr<ThreadLife> life;

  ~CurrentLife() {
    // release: whatever the thread did before ending happens-before a
    // foreign drop that sees `ended` (owner_ended).
    if (life) life->ended.store(true, std::memory_order_release);
  }
};
thread_local CurrentLife t_current;

const ThreadLife* current_life_if_any() noexcept { return t_current.life.get(); }

std::shared_ptr<ThreadLife> current_life() {
  if (!t_current.life) {
    t_current.life = std::make_shared<ThreadLife>(g_next_serial.fetch_add(1, std::memory_order_relaxed));
  }
  return t_current.life;
}

std::string describe(const ThreadLife* life) {
  return life != nullptr ? "ThreadId(" + std::to_string(life->serial) + ")" : "ThreadId(none)";
}

}  // namespace

ThreadOwner::ThreadOwner() : life_(current_life()) {}

bool ThreadOwner::is_current() const noexcept { return life_.get() == current_life_if_any(); }

void ThreadOwner::check(std::string_view type_name) const {
  if (is_current()) return;
  std::ostringstream message;
  message << "assertion failed: current thread == owner thread: " << type_name
          << " is unsendable, but sent to another thread\n  current thread: " << describe(current_life_if_any())
          << "\n  owner thread: " << describe(life_.get());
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
