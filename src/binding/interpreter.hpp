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
//   A pool thread's first attachment once `threading` is imported gives its
//   Python thread object the thread's full name ("velmora-worker-3").
// After attaching, deferred releases are drained.
//
// With the interpreter lock (not on free-threaded builds), a pool thread does
// not detach when the guard ends: it lingers attached, so that its next
// Python job need not hand the lock to another thread and win it back, which
// costs a context switch or two on a busy pool. It detaches as soon as it
// runs out of jobs, before a job that computes without Python
// (stop_lingering), and at the end of the first guard after it has held the
// lock for kLingerBudget, so that other threads waiting for the lock get a
// turn even when its jobs run no bytecode (which is where the interpreter
// would ask a long holder to let go).
class AttachInterpreter {
 public:
  AttachInterpreter();
  ~AttachInterpreter();
  AttachInterpreter(const AttachInterpreter&) = delete;
  AttachInterpreter& operator=(const AttachInterpreter&) = delete;

 private:
  PyThreadState* attached_ = nullptr;  // null when the thread was attached already
};

// Detaches a pool thread that lingers attached after its last Python job;
// does nothing on any other thread. Native job bodies call it before they
// compute, and the pool calls it whenever a thread runs out of jobs. A
// thread never lingers inside a ReleaseInterpreter region: the jobs it runs
// there while waiting must leave it detached, as the region found it.
void stop_lingering() noexcept;

// Detaches the calling (attached) thread for the guard's lifetime, for native
// waits and compute: other Python threads and pool jobs run meanwhile. No
// Python object may be touched inside. Re-attaching drains deferred releases.
class ReleaseInterpreter {
 public:
  ReleaseInterpreter() noexcept;
  ~ReleaseInterpreter();
  ReleaseInterpreter(const ReleaseInterpreter&) = delete;
  ReleaseInterpreter& operator=(const ReleaseInterpreter&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace velmora::py
