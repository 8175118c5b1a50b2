// Which pool threads gave their place to a stand-in, and a signal when one
// more does, for velmora.distributed (a worker secedes the tasks that run on
// them). Each watcher gets an eventfd that the pool's release hook adds one
// to: the watcher's event loop waits on it and asks for the threads then.
//
// The hook runs on the monitor, or on a pool thread entering a known region,
// under none of Blocking's locks; it takes only the watch list's lock, which
// nobody holds while waiting for anything (nor for the interpreter), and
// eventfd_write on a non-blocking descriptor never waits. An fd leaves the
// list under that lock before it is closed, so the hook never writes to a
// descriptor number that was reused.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "binding/convert.hpp"
#include "binding/entry_points.hpp"
#include "binding/error.hpp"
#include "core/blocking.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/sync/byte_lock.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

core::ByteLock g_watches_lock;
std::vector<int> g_watches;  // the watchers' eventfds, under g_watches_lock

void signal_watchers() noexcept {
  std::lock_guard lock(g_watches_lock);
  for (int fd : g_watches) (void)::eventfd_write(fd, 1);
}

// A forked child: the parent's watchers are not its own (their loops, if
// any survive, are the parent's copies), and a thread that did not survive
// may have held the lock. Runs while the child is single-threaded.
void forget_watches_in_child() {
  g_watches_lock.reset_after_fork();
  g_watches.clear();
  core::Blocking::set_release_hook(nullptr);
}

// Empty before the pool starts.
py::Object blocked_threads() {
  std::vector<int> ids;
  if (core::Runtime* runtime = core::runtime_if_started()) ids = runtime->shared().blocking().released_thread_ids();
  py::Object list = py::check(PyList_New(0));
  for (int id : ids) {
    py::Object number = py::from_u64(static_cast<std::uint64_t>(id));
    if (PyList_Append(list.get(), number.get()) < 0) py::throw_python_error();
  }
  return list;
}

py::Object watch_blocked_threads() {
  static const int registered = pthread_atfork(nullptr, nullptr, &forget_watches_in_child);
  if (registered != 0) py::raise(PyExc_RuntimeError, "pthread_atfork failed");
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    py::throw_python_error();
  }
  {
    std::lock_guard lock(g_watches_lock);
    g_watches.push_back(fd);
  }
  core::Blocking::set_release_hook(&signal_watchers);
  return py::from_u64(static_cast<std::uint64_t>(fd));
}

constexpr py::Signature<1> unwatch_signature{"_unwatch_blocked_threads", "", {"fd"}, 1};

py::Object unwatch_blocked_threads(py::Handle fd_arg) {
  const std::uint64_t fd = py::to_u64(fd_arg, "fd");
  bool watched = false;
  {
    std::lock_guard lock(g_watches_lock);
    auto found = std::find(g_watches.begin(), g_watches.end(), static_cast<int>(fd));
    if (found != g_watches.end()) {
      g_watches.erase(found);
      watched = true;
    }
  }
  if (watched) ::close(static_cast<int>(fd));
  return py::none();
}

}  // namespace

PyMethodDef* blocked_threads_def() {
  static PyMethodDef def = py::noargs_function_def<blocked_threads>(
      "_blocked_threads",
      "_blocked_threads()\n--\n\n"
      "The native ids (threading.get_native_id) of the pool threads that gave their place\n"
      "to a stand-in and have not run again since; a snapshot.");
  return &def;
}

PyMethodDef* watch_blocked_threads_def() {
  static PyMethodDef def = py::noargs_function_def<watch_blocked_threads>(
      "_watch_blocked_threads",
      "_watch_blocked_threads()\n--\n\n"
      "A new non-blocking eventfd that the pool adds one to whenever a pool thread gives its\n"
      "place to a stand-in; closed by _unwatch_blocked_threads.");
  return &def;
}

PyMethodDef* unwatch_blocked_threads_def() {
  static PyMethodDef def = py::fastcall_function_def<unwatch_signature, unwatch_blocked_threads>(
      "_unwatch_blocked_threads(fd)\n--\n\n"
      "Stop signalling `fd` and close it; nothing for an fd that is not watched.");
  return &def;
}

}  // namespace velmora::module
