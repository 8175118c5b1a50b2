#include "binding/interpreter.hpp"

#include <chrono>
#include <utility>

#include "core/panic.hpp"
#include "core/worker.hpp"

namespace velmora::py {
namespace {

bool interpreter_usable() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

void refuse_if_unusable() {
  // Finalization also clears "initialized": test it first so that the report
  // names the actual cause.
  if (Py_IsFinalizing()) core::panic("Cannot attach to the Python interpreter while it is finalizing.");
  if (!Py_IsInitialized()) core::panic("Cannot attach to the Python interpreter: it is not initialized.");
}

// The thread state a native thread reuses for every attachment. Destroyed
// with the thread: freeing it needs the interpreter, so it happens only while
// the interpreter is alive and not finalizing; otherwise the state is leaked
// (touching a finalizing interpreter from a foreign thread is unsound).
class OwnThreadState {
 public:
  ~OwnThreadState() {
    if (state_ == nullptr || !interpreter_usable()) return;
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }

  PyThreadState* get() {
    if (state_ == nullptr) {
      state_ = PyThreadState_New(PyInterpreterState_Main());
      if (state_ == nullptr) core::panic("could not create a Python thread state for a worker thread");
    }
    return state_;
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local OwnThreadState own_thread_state;

#ifdef Py_GIL_DISABLED
// Without the interpreter lock nobody waits for an attached thread's turn,
// but an attached thread that runs no Python delays every stop-the-world
// pause: detach after every job.
constexpr bool kMayLinger = false;
#else
constexpr bool kMayLinger = true;
#endif

using LingerClock = std::chrono::steady_clock;
// Twice the interpreter's default switch interval (5 ms). A thread that waits
// for the lock that long without seeing it change hands asks the holder to let
// go, and the holder that then detaches waits until the asker has the lock.
// A budget of one interval would let this thread drop and retake the lock
// just before each such request, so a waiter could wait for ever.
constexpr LingerClock::duration kLingerBudget = std::chrono::milliseconds(10);

// The attachment a pool thread kept after its last guard ended, or null.
thread_local PyThreadState* t_lingering = nullptr;
// When a pool thread last took the interpreter lock (its attachment began).
thread_local LingerClock::time_point t_attached_since;
// How many ReleaseInterpreter regions the thread is in.
thread_local int t_detached_regions = 0;

}  // namespace

void stop_lingering() noexcept {
  if (t_lingering == nullptr) return;
  t_lingering = nullptr;
  PyEval_SaveThread();
}

AttachInterpreter::AttachInterpreter() {
  if (t_lingering != nullptr) {
    // Still attached since the last job: the interpreter cannot have begun
    // finalizing meanwhile, since that needs the lock this thread holds.
    attached_ = std::exchange(t_lingering, nullptr);
    release_deferred();
    return;
  }
  if (PyThreadState_GetUnchecked() != nullptr) return;
  refuse_if_unusable();
  // A Python-created thread that detached (and now runs a job while it
  // waits) already has a thread state bound to it: reuse that one.
  attached_ = PyGILState_GetThisThreadState();
  if (attached_ == nullptr) attached_ = own_thread_state.get();
  PyEval_RestoreThread(attached_);
  if (kMayLinger && core::on_pool_thread()) t_attached_since = LingerClock::now();
  release_deferred();
}

AttachInterpreter::~AttachInterpreter() {
  if (attached_ == nullptr) return;
  if (kMayLinger && t_detached_regions == 0 && core::on_pool_thread() &&
      LingerClock::now() - t_attached_since < kLingerBudget) {
    t_lingering = attached_;
  } else {
    PyEval_SaveThread();
  }
}

ReleaseInterpreter::ReleaseInterpreter() noexcept : saved_(PyEval_SaveThread()) { ++t_detached_regions; }

ReleaseInterpreter::~ReleaseInterpreter() {
  --t_detached_regions;
  PyEval_RestoreThread(saved_);
  release_deferred();
}

}  // namespace velmora::py
