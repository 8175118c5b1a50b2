// Attaching native threads to the interpreter and detaching around waits.
#pragma once

#include "binding/object.hpp"

namespace velmora::py {

// Attaches the calling thread for the guard's lifetime, for Python work only
// (task bodies, callback firing, coroutine steps).
//
// - Already attached (a registered Python thread running a job by hand):
//   does nothing, and the destructor releases nothing.
// - Otherwise refuses BEFORE touching the interpreter with core::panic when
//   it is finalizing or not initialized; a thread must never attach once
//   finalization has begun.
// - Otherwise attaches with the thread's own PyThreadState. A thread keeps
//   one for its whole life (created on its first attachment), so a pool
//   thread pays for creation once and its threading.local() data persists
//   between jobs. At thread exit that state is freed only while the
//   interpreter is alive and not finalizing; otherwise it is leaked.
// After attaching, deferred releases are drained.
class AttachInterpreter {
 public:
  AttachInterpreter();
  ~AttachInterpreter();
  AttachInterpreter(const AttachInterpreter&) = delete;
  AttachInterpreter& operator=(const AttachInterpreter&) = delete;

 private:
  PyThreadState* attached_ = nullptr;  // null when the thread was attached already
};

// Detaches the calling (attached) thread for the guard's lifetime, for native
// waits and compute: other Python threads and pool jobs run meanwhile. No
// Python object may be touched inside. Re-attaching drains deferred releases.
class ReleaseInterpreter {
 public:
  ReleaseInterpreter() noexcept : saved_(PyEval_SaveThread()) {}
  ~ReleaseInterpreter() {
    PyEval_RestoreThread(saved_);
    release_deferred();
  }
  ReleaseInterpreter(const ReleaseInterpreter&) = delete;
  ReleaseInterpreter& operator=(const ReleaseInterpreter&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace velmora::py
