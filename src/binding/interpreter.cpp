#include "binding/interpreter.hpp"

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "core/os_thread.hpp"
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

InternedName threading_module_name("threading");

// Gives a pool thread's Python thread object the thread's full name, which
// is what threading.current_thread() and logging's threadName show; the
// kernel keeps only the first 15 bytes. Returns false, to be asked again at a
// later attachment, while `threading` is not imported: importing it first
// from a thread other than the main one would make the module set up its
// main-thread record from the wrong thread. Cosmetic: a failure leaves the
// interpreter's own "Dummy-N" name and is not reported.
bool name_python_thread(const std::string& name) {
  PyObject* module_name = threading_module_name.get();
  Object threading = module_name != nullptr ? Object::steal(PyImport_GetModule(module_name)) : Object();
  if (!threading) {
    PyErr_Clear();
    return false;
  }
  try {
    Object thread = check(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
    check(PyObject_SetAttrString(thread.get(), "name", from_utf8(name).get()));
  } catch (const PythonError&) {
    PyErr_Clear();
  }
  return true;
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
      unnamed_ = core::on_pool_thread();
    }
    return state_;
  }

  // Names the Python thread object of a pool thread, at its first attachment
  // where that can be done. Costs one flag test once it is done.
  void name_if_unnamed() {
    if (unnamed_ && name_python_thread(core::OsThread::current_name())) unnamed_ = false;
  }

 private:
  PyThreadState* state_ = nullptr;
  bool unnamed_ = false;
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

// The clock of the linger budget, read at the end of every job a pool thread
// runs attached. Where the system has one, the coarse monotonic clock: a read
// from memory, where a precise read costs tens of nanoseconds on a virtual
// machine, a fifth of a bare coroutine step. It advances in ticks of a few
// milliseconds and may lag the precise clock by up to one tick.
struct LingerClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LingerClock>;
  static constexpr bool is_steady = true;

#ifdef CLOCK_MONOTONIC_COARSE
  static time_point now() noexcept { return read(&clock_gettime); }
  static duration tick() noexcept { return read(&clock_getres).time_since_epoch(); }

 private:
  static time_point read(int (*call)(clockid_t, timespec*)) noexcept {
    timespec ts{};
    call(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
#else
  static time_point now() noexcept {
    return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  static duration tick() noexcept { return duration::zero(); }
#endif
};

// Twice the interpreter's default switch interval (5 ms). A thread that waits
// for the lock that long without seeing it change hands asks the holder to let
// go, and the holder that then detaches waits until the asker has the lock.
// A budget of one interval would let this thread drop and retake the lock
// just before each such request, so a waiter could wait for ever. The clock's
// tick is added, so that the lock is held for the whole budget whatever the
// readings' lag.
const LingerClock::duration kLingerBudget = std::chrono::milliseconds(10) + LingerClock::tick();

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
  own_thread_state.name_if_unnamed();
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
