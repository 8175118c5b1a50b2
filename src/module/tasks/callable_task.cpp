// spawn_callable: one Python callable on the pool, as a CallableTask.
#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/task_job.hpp"
#include "module/classes.hpp"
#include "module/completion/single_completion.hpp"
#include "module/functions.hpp"
#include "module/handles/task_handle.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

using CallableCompletion = SingleCompletion<CallOutcome>;

// Attached for its whole run. A refusal to attach (the interpreter is
// finalizing) ends the run before any outcome is stored: the task then stays
// incomplete, and the references held here go to the deferred pool.
class CallableJob final : public core::TaskBody {
 public:
  CallableJob(py::Object func, py::Object args, py::Object kwargs, core::Ref<CallableCompletion> completion)
      : func_(std::move(func)), args_(std::move(args)), kwargs_(std::move(kwargs)), completion_(std::move(completion)) {}

  void run() override {
    py::AttachInterpreter attached;
    CallOutcome outcome;
    if (auto failure = contain_task_failure([&] { outcome = call_capturing(func_, args_, kwargs_); },
                                            "callable task panicked"))
      outcome = {task_failure_exception(*failure), true};
    completion_->store(std::move(outcome));
    // Released while attached rather than deferred to the next entry.
    func_.reset();
    args_.reset();
    kwargs_.reset();
    completion_->finish(1);
  }

 private:
  py::Object func_;
  py::Object args_;    // absent: no positional arguments
  py::Object kwargs_;  // absent: no keyword arguments
  core::Ref<CallableCompletion> completion_;
};

constexpr TaskClassSpec callable_task_spec = task_class_spec(
    "builtins.CallableTask", "An awaitable generic Python callable task executed on Velmora's work-stealing pool.");

constexpr py::Signature<3> spawn_signature{"spawn_callable", "", {"func", "args", "kwargs"}, 1};

py::Object optional_argument(py::Handle arg, py::Handle (*expect)(py::Handle, std::string_view), std::string_view name) {
  if (arg.is_absent_or_none()) return {};
  return py::Object::borrow(expect(arg, name));
}

py::Object spawn_callable(py::Handle func, py::Handle args, py::Handle kwargs) {
  py::Object positional = optional_argument(args, py::expect_tuple, "args");
  py::Object keywords = optional_argument(kwargs, py::expect_dict, "kwargs");
  auto completion = core::make_ref<CallableCompletion>();
  auto body = std::make_unique<CallableJob>(py::Object::borrow(func), std::move(positional), std::move(keywords),
                                            completion);
  completion->add_claim(core::spawn_task(pool_for_new_work(), std::move(body)), 1);
  return make_task_handle(callable_task_class(), std::move(completion));
}

}  // namespace

py::HeapTypeBase& callable_task_class() { return task_type<callable_task_spec>(); }

PyMethodDef* spawn_callable_def() {
  static PyMethodDef def = py::fastcall_function_def<spawn_signature, spawn_callable>(
      "spawn_callable(func, args=None, kwargs=None)\n--\n\n"
      "Spawn any arbitrary Python callable directly onto Velmora's work-stealing pool.");
  return &def;
}

}  // namespace velmora::module
