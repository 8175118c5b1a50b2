#include "binding/interpreter.hpp"

#include "core/panic.hpp"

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

}  // namespace

AttachInterpreter::AttachInterpreter() {
  if (PyThreadState_GetUnchecked() != nullptr) return;
  refuse_if_unusable();
  // A Python-created thread that detached (and now runs a job while it
  // waits) already has a thread state bound to it: reuse that one.
  attached_ = PyGILState_GetThisThreadState();
  if (attached_ == nullptr) attached_ = own_thread_state.get();
  PyEval_RestoreThread(attached_);
  release_deferred();
}

AttachInterpreter::~AttachInterpreter() {
  if (attached_ != nullptr) PyEval_SaveThread();
}

}  // namespace velmora::py
