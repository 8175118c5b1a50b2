// _ExecutorCalls: the per-call path of velmora.Executor (python/velmora/executor.py).
//
// A call is a concurrent.futures.Future that the caller made and one task job
// that, on a pool thread, runs the call inside a judged blocking region and
// completes the future. The executor's _ExecutorCalls object is the ledger of
// its calls that have not finished: shutdown and the exit hook wait for them,
// velmora.shutdown() and an interrupted submit withdraw those not started, a
// forked child fails them all, and shutdown(wait=True) learns from it whether
// it runs inside one of them.
// The ledger and its claims: call_ledger.hpp; Executor.map: executor_map.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "core/blocking.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "core/task_job.hpp"
#include "module/classes.hpp"
#include "module/executor/call_ledger.hpp"
#include "module/executor/executor_map.hpp"
#include "module/functions.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

namespace {
// The ledgers whose calls the calling thread is running, innermost last.
thread_local std::vector<const CallLedger*> t_running_in;

py::InternedName set_running_or_notify_cancel_name("set_running_or_notify_cancel");
py::InternedName set_result_name("set_result");
py::InternedName set_exception_name("set_exception");
}  // namespace

RunningCall::RunningCall(const CallLedger& ledger) { t_running_in.push_back(&ledger); }
RunningCall::~RunningCall() { t_running_in.pop_back(); }
bool RunningCall::running_here(const CallLedger& ledger) noexcept {
  return std::find(t_running_in.begin(), t_running_in.end(), &ledger) != t_running_in.end();
}

bool start_future(py::Handle future) {
  py::Object started =
      py::Object::steal(PyObject_CallMethodNoArgs(future.get(), set_running_or_notify_cancel_name.get()));
  if (!started) PyErr_WriteUnraisable(future.get());
  return started.get() == Py_True;
}

void complete_future(py::Handle future, py::Handle result, py::Handle raised) {
  py::Object completed = py::Object::steal(
      raised ? PyObject_CallMethodOneArg(future.get(), set_exception_name.get(), raised.get())
             : PyObject_CallMethodOneArg(future.get(), set_result_name.get(), result.get()));
  if (!completed) PyErr_WriteUnraisable(future.get());
}

namespace {

// Runs the call and completes its future, as the standard pool's work item
// does.
void run_call(py::Handle future, py::Handle fn, py::Handle args, py::Handle kwargs) {
  if (!start_future(future)) return;
  py::Object result = py::Object::steal(
      PyTuple_GET_SIZE(args.get()) == 0 && !kwargs ? PyObject_CallNoArgs(fn.get()) : PyObject_Call(fn.get(), args.get(), kwargs.get()));
  if (result) return complete_future(future, result, {});
  complete_future(future, {}, py::Object::steal(PyErr_GetRaisedException()));
}

// Attached for its whole run. A refusal to attach (the interpreter is
// finalizing) ends the run with the call still listed: the exit hook has
// waited for it by then, so only a call submitted during finalization is left
// so, and its references go to the deferred pool.
class ExecutorCallJob final : public core::TaskBody {
 public:
  ExecutorCallJob(core::Ref<CallLedger> ledger, core::Ref<ExecutorCall> call, py::Object fn, py::Object args,
                  py::Object kwargs)
      : ledger_(std::move(ledger)), call_(std::move(call)), fn_(std::move(fn)), args_(std::move(args)),
        kwargs_(std::move(kwargs)) {}

  void run() override {
    py::AttachInterpreter attached;
    if (call_->claim()) {
      // Every call may block: once its CPU clock shows it blocked while work
      // waits, a stand-in takes its place; a call that computes keeps it.
      core::BlockingRegion region(core::RegionKind::judged);
      RunningCall running(*ledger_);
      run_call(call_->future(), fn_, args_, kwargs_);
    }
    // Off the ledger only once the future is complete: whoever waits for the
    // outstanding calls waits on their futures.
    core::Ref<ExecutorCall> listed = ledger_->unlist(*call_);
    // Released while attached rather than deferred to the next entry.
    listed = {};
    call_ = {};
    fn_.reset();
    args_.reset();
    kwargs_.reset();
  }

 private:
  core::Ref<CallLedger> ledger_;
  core::Ref<ExecutorCall> call_;
  py::Object fn_;
  py::Object args_;    // a tuple
  py::Object kwargs_;  // absent: no keyword arguments
};

struct CallsState {
  core::Ref<CallLedger> ledger = core::make_ref<CallLedger>();
};
using Calls = py::Instance<CallsState>;

py::Object futures_of(const std::vector<core::Ref<ExecutorCall>>& calls) {
  py::Object list = py::check(PyList_New(static_cast<Py_ssize_t>(calls.size())));
  for (std::size_t i = 0; i < calls.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::Object::borrow(calls[i]->future()).leak());
  return list;
}

constexpr py::Signature<0> new_signature{"__new__", "_ExecutorCalls", {}, 0};
constexpr py::Signature<4> submit_signature{"submit", "_ExecutorCalls", {"future", "fn", "args", "kwargs"}, 4};
constexpr py::Signature<4> map_signature{"map", "_ExecutorCalls", {"fn", "calls", "chunksize", "futures"}, 4};
constexpr py::Signature<1> withdraw_signature{"withdraw", "_ExecutorCalls", {"futures"}, 1};
constexpr py::Signature<1> refuse_signature{"refuse", "_ExecutorCalls", {"message"}, 1};

py::Object new_calls(PyTypeObject* type) { return py::create_instance<CallsState>(type); }

// Lists the call of `fn(*args, **kwargs)` (kwargs: null or a dict) with its
// future and hands its job to the pool; RuntimeError once the ledger refuses.
// The ledger's refusal comes first: it says why this executor takes no work
// (shut down, the interpreter exiting) where the pool would only say that it
// stopped.
void submit_call(CallLedger& ledger, py::Handle future, py::Handle fn, py::Object args, py::Object kwargs) {
  auto call = core::make_ref<ExecutorCall>(py::Object::borrow(future));
  if (kwargs && PyDict_GET_SIZE(kwargs.get()) == 0) kwargs.reset();
  auto job = std::make_unique<ExecutorCallJob>(core::Ref<CallLedger>::share(&ledger), call, py::Object::borrow(fn),
                                               std::move(args), std::move(kwargs));
  if (!ledger.list_all({&call, 1})) py::raise(PyExc_RuntimeError, ledger.refusal());
  core::PoolShared* pool = nullptr;
  try {
    pool = &pool_for_new_work();
  } catch (...) {
    ledger.unlist(*call);
    throw;
  }
  core::spawn_task(*pool, std::move(job));
}

py::Object submit(Calls& self, py::Handle future, py::Handle fn, py::Handle args, py::Handle kwargs) {
  py::expect_tuple(args, "args");
  py::expect_dict(kwargs, "kwargs");
  submit_call(*self.state().ledger, future, fn, py::Object::borrow(args), py::Object::borrow(kwargs));
  return py::none();
}

py::Object map(Calls& self, py::Handle fn, py::Handle calls, py::Handle chunksize, py::Handle futures) {
  spawn_map(self.state().ledger, fn, calls, py::to_u64(chunksize, "chunksize"), futures);
  return py::none();
}

// Of `futures`, those whose calls were withdrawn here: they had not started
// and now never will. The caller cancels them.
py::Object withdraw(Calls& self, py::Handle futures) {
  std::vector<PyObject*> wanted;
  py::for_each_in(futures, [&](py::Object future) { wanted.push_back(future.get()); });
  std::sort(wanted.begin(), wanted.end());
  return futures_of(self.state().ledger->withdraw_unstarted(
      [&](const ExecutorCall& call) { return std::binary_search(wanted.begin(), wanted.end(), call.future().get()); }));
}

py::Object withdraw_unstarted(Calls& self) {
  return futures_of(self.state().ledger->withdraw_unstarted([](const ExecutorCall&) { return true; }));
}

py::Object refuse(Calls& self, py::Handle message) {
  self.state().ledger->refuse(py::to_display_string(py::expect_str(message, "message")));
  return py::none();
}

py::Object outstanding(Calls& self) { return futures_of(self.state().ledger->listed()); }

py::Object running_here(Calls& self) { return py::boolean(RunningCall::running_here(*self.state().ledger)); }

py::Object forget_after_fork(Calls& self) { return futures_of(self.state().ledger->forget_after_fork()); }

PyMethodDef methods[] = {
    py::fastcall_method_def<submit_signature, submit, py::Borrow::shared>(
        "submit($self, future, fn, args, kwargs)\n--\n\n"
        "Run fn(*args, **kwargs) on the pool and complete `future` with its outcome."),
    py::fastcall_method_def<map_signature, map, py::Borrow::shared>(
        "map($self, fn, calls, chunksize, futures)\n--\n\n"
        "Run fn(*args) for each tuple of `calls` on the pool; block b of `chunksize` calls completes\n"
        "futures[b] with (values, error)."),
    py::fastcall_method_def<withdraw_signature, withdraw, py::Borrow::shared>(
        "withdraw($self, futures)\n--\n\n"
        "Takes back the calls of `futures` not started; returns their futures, for the caller to cancel."),
    py::noargs_method_def<withdraw_unstarted, py::Borrow::shared>(
        "withdraw_unstarted", "withdraw_unstarted($self)\n--\n\n"
        "Takes back every call not started; returns their futures, for the caller to cancel."),
    py::fastcall_method_def<refuse_signature, refuse, py::Borrow::shared>(
        "refuse($self, message)\n--\n\n"
        "From now on submit raises RuntimeError(message); the first message given stays."),
    py::noargs_method_def<outstanding, py::Borrow::shared>(
        "outstanding", "outstanding($self)\n--\n\nThe futures of the calls not finished."),
    py::noargs_method_def<running_here, py::Borrow::shared>(
        "running_here", "running_here($self)\n--\n\nWhether the calling thread is running one of these calls."),
    py::noargs_method_def<forget_after_fork, py::Borrow::shared>(
        "forget_after_fork", "forget_after_fork($self)\n--\n\n"
        "In a forked child: forgets every call (none of their jobs runs here) and returns their futures."),
    {nullptr, nullptr, 0, nullptr},
};

py::HeapType<CallsState> calls_class(
    "builtins._ExecutorCalls",
    "_ExecutorCalls()\n--\n\nThe calls of one velmora.Executor that run on the pool without its Python queue.",
    {{Py_tp_methods, methods}, {Py_tp_new, reinterpret_cast<void*>(py::new_slot<new_signature, new_calls>)}});

py::InternedName calls_name("_calls");
py::InternedName native_name("_native");
py::InternedName submit_slow_name("_submit_slow");
py::InternedName future_name("Future");

// concurrent.futures.Future, looked up once.
PyObject* future_class() {
  static py::OnceObject cache;
  return cache.get([] {
    py::Object module = py::check(PyImport_ImportModule("concurrent.futures"));
    return py::check(PyObject_GetAttr(module.get(), future_name.get()));
  });
}

// Where dask.distributed keeps its per-thread pool state: once it is imported,
// calls need its bookkeeping, which the Python path does.
bool distributed_pool_imported() {
  static py::InternedName module_name("distributed.threadpoolexecutor");
  PyObject* found = nullptr;
  py::check(PyDict_GetItemRef(PyImport_GetModuleDict(), module_name.get(), &found));
  Py_XDECREF(found);
  return found != nullptr;
}

// The executor's ledger when its calls may skip its Python queue (`_native`:
// no cap, no initializer; and no dask.distributed bookkeeping), else null:
// the Python path then decides, as it does for map.
CallLedger* native_ledger_of(py::Handle executor) {
  py::Object calls = py::Object::steal(PyObject_GetAttr(executor.get(), calls_name.get()));
  if (!calls) {
    PyErr_Clear();
    return nullptr;
  }
  if (!Py_IS_TYPE(calls.get(), calls_class.get())) return nullptr;
  py::Object native = py::Object::steal(PyObject_GetAttr(executor.get(), native_name.get()));
  if (!native) PyErr_Clear();
  if (native.get() != Py_True || distributed_pool_imported()) return nullptr;
  // The executor keeps its _ExecutorCalls for its whole life.
  return py::Instance<CallsState>::from(calls.get()).state().ledger.get();
}

// Executor.submit(self, fn, /, *args, **kwargs): a future and one job, made
// here without a Python frame, or the Python path (_submit_slow) for an
// executor whose calls need its queue.
py::Object executor_submit(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 2) {
    py::raise(PyExc_TypeError, nargs == 0 ? "submit() missing 2 required positional arguments: 'self' and 'fn'"
                                          : "submit() missing 1 required positional argument: 'fn'");
  }
  CallLedger* ledger = native_ledger_of(args[0]);
  if (ledger == nullptr) return py::check(PyObject_VectorcallMethod(submit_slow_name.get(), args, nargs, kwnames));
  py::ForwardedArguments forwarded = py::forward_arguments(args, nargsf, kwnames, 2);
  py::Object future = py::check(PyObject_CallNoArgs(future_class()));
  submit_call(*ledger, future, args[1], std::move(forwarded.args), std::move(forwarded.kwargs));
  return future;
}

// The most threads the pool runs at once, stand-ins included; None before it starts.
py::Object thread_cap() {
  core::Runtime* runtime = core::runtime_if_started();
  if (runtime == nullptr) return py::none();
  return py::from_u64(runtime->shared().blocking().thread_cap());
}

}  // namespace

py::HeapTypeBase& executor_calls_class() { return calls_class; }

PyMethodDef* executor_submit_def() {
  static PyMethodDef def = py::vectorcall_function_def<executor_submit>(
      "submit", "submit($module, executor, fn, /, *args, **kwargs)\n--\n\n"
      "Submits a callable to be executed with the given arguments.\n\n"
      "Schedules the callable to be executed as fn(*args, **kwargs) and returns\n"
      "a Future instance representing the execution of the callable.\n\n"
      "Returns:\n    A Future representing the given call.");
  return &def;
}

PyMethodDef* thread_cap_def() {
  static PyMethodDef def = py::noargs_function_def<thread_cap>(
      "_thread_cap", "_thread_cap()\n--\n\nThe most threads the started pool runs at once, stand-ins included.");
  return &def;
}

}  // namespace velmora::module
