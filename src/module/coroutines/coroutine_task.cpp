#include "module/coroutines/coroutine_task.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/entry_points.hpp"
#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/interpreter.hpp"
#include "binding/native_callable.hpp"
#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/await/level1_await.hpp"
#include "module/completion/done_callback.hpp"
#include "module/exceptions.hpp"
#include "module/functions.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

// What the done callback receives: (result, error).
struct CoroutineTask::Ending {
  py::Object result;
  py::Object error;
};

namespace {

constexpr std::string_view panic_default_message = "coroutine panicked during execution";

py::InternedName send_name("send");
py::InternedName throw_name("throw");
py::InternedName value_name("value");
py::InternedName add_done_callback_name("add_done_callback");
py::InternedName result_name("result");
py::InternedName exception_name("exception");

// `type(message)`; on failure the failure's own exception stands in for it.
py::Object new_exception(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  PyObject* made = text == nullptr ? nullptr : PyObject_CallOneArg(type, text);
  Py_XDECREF(text);
  return made != nullptr ? py::Object::steal(made) : py::Object::steal(PyErr_GetRaisedException());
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
  PyObject* value = PyObject_GetAttr(raised.get(), value_name.get());
  if (value == nullptr) {
    PyErr_Clear();
    return {Resumption::How::returned, py::none()};
  }
  return {Resumption::How::returned, py::Object::steal(value)};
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
  PyObject* out = PyObject_CallMethodOneArg(coroutine, method, argument);
  if (out == nullptr) return raised_or_returned();
  return {Resumption::How::yielded, py::Object::steal(out)};
}

// The TypeError for a yielded object the executor cannot drive.
py::Object cannot_drive_error(py::Handle awaitable) {
  std::string type_name = "unknown";
  if (PyObject* name = PyType_GetName(Py_TYPE(awaitable.get()))) {
    type_name = py::to_display_string(name);
    Py_DECREF(name);
  } else {
    PyErr_Clear();
  }
  const std::string indent(29, ' ');
  return new_exception(PyExc_TypeError,
                       "velmora Level 1 executor cannot drive an awaitable of type '" + type_name +
                           "': only objects exposing add_done_callback() \n" + indent +
                           "(e.g. asyncio.Future) are supported. Use velmora.run(coro) or \n" + indent +
                           "velmora.run(coro, level1=False) for full asyncio support.");
}

// Reads what an awaited object completed with, for the next step:
// f.exception() first when the object was passed in (the asyncio and
// concurrent.futures convention), then result(). An error raised by
// result() is thrown into the coroutine, so a failure never reaches it as
// a plain None.
ResumeValue read_completion(py::Handle completed, bool passed_in) {
  if (passed_in) {
    PyObject* error = PyObject_CallMethodNoArgs(completed.get(), exception_name.get());
    if (error == nullptr) {
      PyErr_Clear();  // a cancelled future: result() below raises its error
    } else if (error != Py_None) {
      return {ResumeValue::Kind::exception, py::Object::steal(error)};
    } else {
      Py_DECREF(error);
    }
  }
  if (PyObject* value = PyObject_CallMethodNoArgs(completed.get(), result_name.get()))
    return {ResumeValue::Kind::value, py::Object::steal(value)};
  return {ResumeValue::Kind::exception, py::Object::steal(PyErr_GetRaisedException())};
}

// The native callable an awaited object is given through add_done_callback.
// It fires once: the first call takes the task out, stores the awaited
// object's outcome and submits one step; later calls do nothing, so an
// object that calls back twice cannot resume the coroutine inside its next
// await. The exchange makes that hold for calls racing on several threads.
class ResumeCallback {
 public:
  ResumeCallback(core::Ref<CoroutineTask> task, py::Object awaited)
      : task_(task.leak()), awaited_(std::move(awaited)) {}
  ResumeCallback(ResumeCallback&& other) noexcept
      : task_(other.task_.exchange(nullptr, std::memory_order_relaxed)), awaited_(std::move(other.awaited_)) {}
  ResumeCallback& operator=(ResumeCallback&&) = delete;
  ~ResumeCallback() { take_task(); }

  py::Object operator()(py::CallArguments args) {
    if (core::Ref<CoroutineTask> task = take_task()) {
      const bool passed_in = !args.positional.empty();
      task->resume_with(read_completion(passed_in ? py::Handle(args.positional[0]) : awaited_.handle(), passed_in));
    }
    return py::check(PyTuple_New(0));
  }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(awaited_.get());
    CoroutineTask* task = task_.load(std::memory_order_acquire);
    return task != nullptr && task->has_sole_reference() ? task->traverse_if_sole_owner(visit, arg) : 0;
  }
  // A collected callback can never be called: its task, if it held the last
  // reference, dies here with the coroutine.
  void clear() {
    take_task();
    awaited_.reset();
  }

 private:
  // acq_rel: the taker owns the reference and sees the task as the giver
  // left it.
  core::Ref<CoroutineTask> take_task() noexcept {
    return core::Ref<CoroutineTask>::adopt(task_.exchange(nullptr, std::memory_order_acq_rel));
  }

  std::atomic<CoroutineTask*> task_;  // one owned reference, or null once fired or cleared
  py::Object awaited_;
};

}  // namespace

CoroutineTask::CoroutineTask(CancellationFlagRef flag, std::shared_ptr<core::PoolShared> pool,
                             py::Object coroutine, py::Object done_callback)
    : cancellation_(std::move(flag)),
      pool_(std::move(pool)),
      coroutine_(std::move(coroutine)),
      done_callback_(std::move(done_callback)) {
  join_fork_list();
}

void CoroutineTask::spawn(py::Object coroutine, py::Object done_callback, CancellationFlagRef flag) {
  core::PoolShared& pool = pool_for_new_work();
  if (!flag) flag = make_cancellation_flag();
  auto* task = new CoroutineTask(std::move(flag), pool.shared_from_this(), std::move(coroutine), std::move(done_callback));
  pool.submit(core::Ref<core::Job>::adopt(task));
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
  py::Object error = new_exception(PyExc_RuntimeError, kForkedAwayMessage);
  PyObject* args[] = {Py_None, error.get()};
  PyObject* returned = PyObject_Vectorcall(callback.get(), args, 2, nullptr);
  Py_XDECREF(returned);
  PyErr_Clear();  // as for any done callback: its errors are discarded
}

void CoroutineTask::submit_step() { pool_->submit(core::Ref<core::Job>::share(this)); }

void CoroutineTask::resume_with(ResumeValue value) {
  resume_lock_.lock();
  std::swap(resume_, value);
  resume_lock_.unlock();
  // `value` now holds the replaced one; it is released here, outside the
  // lock, since releasing may run arbitrary Python code.
  submit_step();
}

void CoroutineTask::run() {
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
    } catch (const core::Panic& panic) {
      ending = panicked(panic.message());
    } catch (const std::exception& error) {
      core::report_panic(error.what());
      ending = panicked(error.what());
    } catch (...) {
      core::report_panic(std::string(panic_default_message));
      ending = panicked(panic_default_message);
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
  PyObject* args[] = {ending->result.get(), ending->error.get()};
  PyObject* returned = PyObject_Vectorcall(callback.get(), args, 2, nullptr);
  if (returned == nullptr) report_callback_error("coroutine done callback", callback);
  Py_XDECREF(returned);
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
    pool_->submit_successor(*this, core::Ref<core::Job>::share(this));
    return std::nullopt;
  }
  if (TaskCompletion* awaited = level1_awaited_completion(yielded)) {
    park_on(*awaited);
    return std::nullopt;
  }
  if (wait_on(yielded)) return std::nullopt;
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
  if (!awaited.add_listener(core::make_ref<StepOnCompletion>(core::Ref<CoroutineTask>::share(this)), 0))
    submit_step();  // completed since the awaiter looked
}

bool CoroutineTask::wait_on(py::Handle awaited) {
  const int offers = PyObject_HasAttrWithError(awaited.get(), add_done_callback_name.get());
  if (offers <= 0) {
    PyErr_Clear();
    return false;
  }
  PyObject* registered = nullptr;
  try {
    py::Object callback = py::make_native_callable(
        "ResumeCallback", ResumeCallback(core::Ref<CoroutineTask>::share(this), py::Object::borrow(awaited)));
    registered = PyObject_CallMethodOneArg(awaited.get(), add_done_callback_name.get(), callback.get());
  } catch (const py::PythonError&) {
  }
  if (registered == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(registered);
  return true;
}

CoroutineTask::Ending CoroutineTask::cancel() {
  // Whatever the coroutine does with this is ignored: the task ends here.
  py::Object thrown = new_exception(task_cancelled_type(), "coroutine cancelled cooperatively");
  PyObject* outcome = PyObject_CallMethodOneArg(coroutine_.get(), throw_name.get(), thrown.get());
  Py_XDECREF(outcome);
  PyErr_Clear();
  return Ending{py::none(), new_exception(task_cancelled_type(), "cancelled")};
}

CoroutineTask::Ending CoroutineTask::panicked(std::string_view message) {
  return Ending{py::none(), new_exception(panic_in_task_type(), message.empty() ? panic_default_message : message)};
}

namespace {

constexpr py::Signature<3> spawn_coroutine_signature{
    "spawn_coroutine", "", {"coro", "done_callback", "cancellation_token"}, 1};

py::Object spawn_coroutine(py::Handle coro, py::Handle done_callback, py::Handle cancellation_token) {
  CancellationFlagRef flag;
  if (!cancellation_token.is_absent_or_none()) {
    flag = cancellation_flag_of(
        py::expect_instance(cancellation_token, cancellation_token_type(), "cancellation_token"));
  }
  py::Object callback = done_callback.is_absent_or_none() ? py::Object() : py::Object::borrow(done_callback);
  CoroutineTask::spawn(py::Object::borrow(coro), std::move(callback), std::move(flag));
  return py::none();
}

}  // namespace

PyMethodDef* spawn_coroutine_def() {
  static PyMethodDef def = py::fastcall_function_def<spawn_coroutine_signature, spawn_coroutine>(
      "spawn_coroutine(coro, done_callback=None, cancellation_token=None)\n--\n\n"
      "Spawn a Python coroutine into Velmora's shared work-stealing pool.");
  return &def;
}

}  // namespace velmora::module
