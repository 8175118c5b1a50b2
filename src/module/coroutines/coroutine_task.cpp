#include "module/coroutines/coroutine_task.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/interpreter.hpp"
#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/await/level1_await.hpp"
#include "module/completion/done_callback.hpp"
#include "module/completion/task_outcome.hpp"
#include "module/coroutines/foreign_awaitable.hpp"
#include "module/exceptions.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

// What the done callback receives: (result, error).
struct CoroutineTask::Ending {
  py::Object result;
  py::Object error;
};

namespace {

constexpr std::string_view kPanicDefaultMessage = "coroutine panicked during execution";

py::InternedName send_name("send");
py::InternedName throw_name("throw");
py::InternedName value_name("value");

// callback(result, error): what it returned, or empty with its error pending.
py::Object call_done_callback(py::Handle callback, py::Handle result, py::Handle error) {
  PyObject* args[] = {result.get(), error.get()};
  return py::Object::steal(PyObject_Vectorcall(callback.get(), args, 2, nullptr));
}

// Holds the coroutine lock. When another step holds it, waits for it
// detached: that step may need the interpreter lock to finish.
class CoroutineLockGuard {
 public:
  explicit CoroutineLockGuard(core::ByteLock& lock) : lock_(&lock) {
    if (lock.try_lock()) return;
    py::ReleaseInterpreter detached;
    lock.lock();
  }
  ~CoroutineLockGuard() { unlock(); }
  CoroutineLockGuard(const CoroutineLockGuard&) = delete;
  CoroutineLockGuard& operator=(const CoroutineLockGuard&) = delete;

  void unlock() noexcept {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  core::ByteLock* lock_;
};

// The three ways one resumption can go.
struct Resumption {
  enum class How { yielded, returned, raised } how;
  py::Object object;  // the yielded object, the return value or the exception
};

// A PanicException raised by the coroutine becomes a core::Panic here
// (py::take_raised_exception), for the step's panic boundary.
Resumption raised_or_returned() {
  py::Object raised = py::take_raised_exception();
  if (!PyErr_GivenExceptionMatches(raised.get(), PyExc_StopIteration))
    return {Resumption::How::raised, std::move(raised)};
  py::Object value = py::Object::steal(PyObject_GetAttr(raised.get(), value_name.get()));
  if (!value) {
    PyErr_Clear();
    return {Resumption::How::returned, py::none()};
  }
  return {Resumption::How::returned, std::move(value)};
}

// coro.send(v), coro.throw(e) or coro.send(None). Exact coroutines and
// generators cannot override those methods, so they are sent into directly,
// which saves the method lookup and the StopIteration of every return.
Resumption resume(PyObject* coroutine, const ResumeValue& value) {
  PyObject* argument = value.object ? value.object.get() : Py_None;
  if (value.kind != ResumeValue::Kind::exception && (PyCoro_CheckExact(coroutine) || PyGen_CheckExact(coroutine))) {
    PyObject* out = nullptr;
    switch (PyIter_Send(coroutine, argument, &out)) {
      case PYGEN_NEXT: return {Resumption::How::yielded, py::Object::steal(out)};
      case PYGEN_RETURN: return {Resumption::How::returned, py::Object::steal(out)};
      case PYGEN_ERROR: break;
    }
    return raised_or_returned();
  }
  PyObject* method = value.kind == ResumeValue::Kind::exception ? throw_name.get() : send_name.get();
  py::Object yielded = py::Object::steal(PyObject_CallMethodOneArg(coroutine, method, argument));
  if (!yielded) return raised_or_returned();
  return {Resumption::How::yielded, std::move(yielded)};
}

// The TypeError for a yielded object the executor cannot drive.
py::Object cannot_drive_error(py::Handle awaitable) {
  std::string type_name = "unknown";
  if (py::Object name = py::Object::steal(PyType_GetName(Py_TYPE(awaitable.get())))) {
    type_name = py::to_display_string(name);
  } else {
    PyErr_Clear();
  }
  const std::string indent(29, ' ');
  return py::new_exception(PyExc_TypeError,
                       "velmora Level 1 executor cannot drive an awaitable of type '" + type_name +
                           "': only objects exposing add_done_callback() \n" + indent +
                           "(e.g. asyncio.Future) are supported. Use velmora.run(coro) or \n" + indent +
                           "velmora.run(coro, level1=False) for full asyncio support.");
}

}  // namespace

CoroutineTask::CoroutineTask(CancellationFlagRef flag, std::shared_ptr<core::PoolShared> pool,
                             py::Object coroutine, py::Object done_callback, core::Ref<StepDriver> driver,
                             core::Ref<StepClaims> claims)
    : cancellation_(std::move(flag)),
      pool_(std::move(pool)),
      driver_(std::move(driver)),
      claims_(std::move(claims)),
      coroutine_(std::move(coroutine)),
      done_callback_(std::move(done_callback)) {
  join_fork_list();
}

void CoroutineTask::spawn(py::Object coroutine, py::Object done_callback, CancellationFlagRef flag,
                          core::Ref<StepClaims> claims) {
  core::PoolShared& pool = pool_for_new_work();
  if (!flag) flag = make_cancellation_flag();
  auto* task = new CoroutineTask(std::move(flag), pool.shared_from_this(), std::move(coroutine),
                                 std::move(done_callback), {}, std::move(claims));
  if (task->claims_) task->claims_->queue();  // counted before any thread can pop it
  pool.submit(core::Ref<core::Job>::adopt(task));
}

void CoroutineTask::spawn_driven(py::Object coroutine, py::Object done_callback, core::Ref<StepDriver> driver) {
  core::PoolShared& pool = pool_for_new_work();
  auto* task = new CoroutineTask(make_cancellation_flag(), pool.shared_from_this(), std::move(coroutine),
                                 std::move(done_callback), driver, {});
  if (core::Ref<core::Job> refused = driver->hand_step(core::Ref<core::Job>::adopt(task))) pool.submit(std::move(refused));
}

namespace {

// Coroutines the child never resumes, closes or frees, kept reachable so
// that leak checkers can tell the deliberate abandonment from a leak.
void keep_forked_away(PyObject* coroutine) noexcept {
  static auto* kept = new std::vector<PyObject*>;  // never destroyed
  try {
    kept->push_back(coroutine);
  } catch (...) {
    // Out of memory: leaked unrecorded.
  }
}

}  // namespace

// In the child, from the after-fork hook, while no other thread runs Python
// code: nothing of the parent's pool runs here, so no step of this task runs
// concurrently. A step that was running on a thread that did not survive
// left its locks held and its coroutine executing: the locks are made free
// and the coroutine is leaked, never resumed, closed or freed. A step that
// a ResumeCallback submits later is dropped by the forsaken pool.
void CoroutineTask::settle_inherited() noexcept {
  coroutine_lock_.reset_after_fork();
  callback_lock_.reset_after_fork();
  resume_lock_.reset_after_fork();
  if (!coroutine_) return;  // ended before the fork
  keep_forked_away(coroutine_.leak());
  py::Object callback = std::move(done_callback_);
  if (!callback) return;
  // As for any done callback, its errors are discarded.
  if (!call_done_callback(callback, Py_None, py::new_exception(PyExc_RuntimeError, kForkedAwayMessage)))
    PyErr_Clear();
}

core::Ref<core::Job> CoroutineTask::next_step() {
  if (claims_) claims_->queue();  // counted before any thread can pop it
  return core::Ref<core::Job>::share(this);
}

void CoroutineTask::submit_step() {
  core::Ref<core::Job> step = next_step();
  if (driver_) step = driver_->hand_step(std::move(step));
  if (step) pool_->submit(std::move(step));
}

void CoroutineTask::resume_with(ResumeValue value) {
  resume_lock_.lock();
  std::swap(resume_, value);
  resume_lock_.unlock();
  // `value` now holds the replaced one; it is released here, outside the
  // lock, since releasing may run arbitrary Python code.
  submit_step();
}

void CoroutineTask::run() {
  // A step taken back after shutdown never runs: its waiter has given up on
  // the task, which stays suspended where it is.
  if (claims_ && !claims_->start()) return;
  // Refusal to attach (the interpreter is finalizing) is a panic of this job.
  py::AttachInterpreter attached;
  CoroutineLockGuard held(coroutine_lock_);
  if (!coroutine_) return;

  std::optional<Ending> ending;
  if (cancellation_->is_cancelled()) {
    ending = cancel();
  } else {
    try {
      ending = advance();
    } catch (const py::PythonError&) {
      ending = Ending{py::none(), py::Object::steal(PyErr_GetRaisedException())};
    } catch (...) {
      ending = Ending{py::none(), task_failure_exception(core::classify_current_exception(kPanicDefaultMessage))};
    }
  }
  if (!ending) return;

  coroutine_.reset();  // a suspended coroutine is closed as it goes
  callback_lock_.lock();
  py::Object callback = std::move(done_callback_);
  callback_lock_.unlock();
  held.unlock();
  // Called with no task lock held: the task has ended, no later step touches
  // it, and the callback may do anything, including spawning or waiting.
  if (!callback) return;
  if (!call_done_callback(callback, ending->result, ending->error))
    report_callback_error("coroutine done callback", callback);
}

int CoroutineTask::traverse_if_sole_owner(visitproc visit, void* arg) const noexcept {
  Py_VISIT(coroutine_.get());
  Py_VISIT(done_callback_.get());
  Py_VISIT(resume_.object.get());
  return 0;
}

std::optional<CoroutineTask::Ending> CoroutineTask::advance() {
  ResumeValue value;
  resume_lock_.lock();
  std::swap(value, resume_);
  resume_lock_.unlock();

  Resumption resumed = [&] {
    Level1ResumeScope resuming;  // awaiting a task handle yields a Level 1 awaiter
    return resume(coroutine_.get(), value);
  }();
  switch (resumed.how) {
    case Resumption::How::returned: return Ending{std::move(resumed.object), py::none()};
    case Resumption::How::raised: return Ending{py::none(), std::move(resumed.object)};
    case Resumption::How::yielded: break;
  }
  py::Handle yielded = resumed.object;
  if (yielded.is_none()) {
    // The step ends right after this: the thread that runs it usually takes
    // the next step itself, without waking anybody.
    if (driver_) {
      submit_step();
    } else {
      pool_->submit_successor(*this, next_step());
    }
    return std::nullopt;
  }
  if (TaskCompletion* awaited = level1_awaited_completion(yielded)) {
    park_on(*awaited);
    return std::nullopt;
  }
  if (resume_through_done_callback(core::Ref<CoroutineTask>::share(this), yielded)) return std::nullopt;
  return Ending{py::none(), cannot_drive_error(yielded)};
}

// Told by the awaited task's record on the completing thread, detached: the
// next step sends None, and the awaiter reads the outcome itself. Told at
// most once, so the coroutine is resumed once.
class CoroutineTask::StepOnCompletion final : public CompletionListener {
 public:
  explicit StepOnCompletion(core::Ref<CoroutineTask> task) : task_(std::move(task)) {}

  void completed(std::size_t) noexcept override {
    try {
      task_->submit_step();
    } catch (...) {
      core::report_panic("a parked coroutine could not be resumed");
    }
  }

 private:
  core::Ref<CoroutineTask> task_;
};

void CoroutineTask::park_on(TaskCompletion& awaited) {
  // Before the listener: its step may come at once, and ends the park.
  if (driver_) driver_->set_awaited(core::Ref<TaskCompletion>::share(&awaited));
  if (!awaited.add_listener(core::make_ref<StepOnCompletion>(core::Ref<CoroutineTask>::share(this)), 0))
    submit_step();  // completed since the awaiter looked
}

CoroutineTask::Ending CoroutineTask::cancel() {
  // Whatever the coroutine does with this is ignored: the task ends here.
  py::Object thrown = py::new_exception(task_cancelled_type(), "coroutine cancelled cooperatively");
  if (!py::Object::steal(PyObject_CallMethodOneArg(coroutine_.get(), throw_name.get(), thrown.get())))
    PyErr_Clear();
  return Ending{py::none(), py::new_exception(task_cancelled_type(), "cancelled")};
}

}  // namespace velmora::module
