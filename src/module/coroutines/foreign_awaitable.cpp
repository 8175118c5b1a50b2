#include "module/coroutines/foreign_awaitable.hpp"

#include <atomic>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/native_callable.hpp"

namespace velmora::module {
namespace {

py::InternedName exception_name("exception");

// Reads what an awaited object completed with, for the next step:
// f.exception() first when the object was passed in (the asyncio and
// concurrent.futures convention), then result(). An error raised by
// result() is thrown into the coroutine, so a failure never reaches it as
// a plain None.
ResumeValue read_completion(py::Handle completed, bool passed_in) {
  if (passed_in) {
    py::Object error = py::Object::steal(PyObject_CallMethodNoArgs(completed.get(), exception_name.get()));
    if (!error) {
      PyErr_Clear();  // a cancelled future: result() below raises its error
    } else if (!error.handle().is_none()) {
      return {ResumeValue::Kind::exception, std::move(error)};
    }
  }
  if (py::Object value = py::Object::steal(PyObject_CallMethodNoArgs(completed.get(), py::interned::result())))
    return {ResumeValue::Kind::value, std::move(value)};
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

bool resume_through_done_callback(core::Ref<CoroutineTask> task, py::Handle awaited) {
  const int offers = PyObject_HasAttrWithError(awaited.get(), py::interned::add_done_callback());
  if (offers <= 0) {
    PyErr_Clear();
    return false;
  }
  try {
    py::Object callback = py::make_native_callable(
        "ResumeCallback", ResumeCallback(std::move(task), py::Object::borrow(awaited)));
    py::check(PyObject_CallMethodOneArg(awaited.get(), py::interned::add_done_callback(), callback.get()));
    return true;
  } catch (const py::PythonError&) {
    PyErr_Clear();
    return false;
  }
}

}  // namespace velmora::module
