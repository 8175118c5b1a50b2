// batch_spawn_callable: one Python callable over many argument tuples, in
// chunks, as a BatchCallableTask.
#include <memory>
#include <vector>

#include "binding/binding.hpp"
#include "module/classes.hpp"
#include "module/completion/batch_completion.hpp"
#include "module/functions.hpp"
#include "module/handles/task_handle.hpp"
#include "module/tasks/chunk_spawning.hpp"
#include "module/tasks/sequence_argument.hpp"

namespace velmora::module {
namespace {

using BatchCallableCompletion = BatchCompletion<CallOutcome>;
using ArgumentTuples = std::vector<py::Object>;

// Attached for its whole run, calling func(*item) for its items in order; an
// exception is that item's outcome and the loop goes on. A panic (for example
// a PanicException raised by func) drops the chunk's outcomes and stores its
// message. A refusal to attach ends the run before the chunk is counted, so
// the batch never completes.
class CallableChunkJob final : public core::TaskBody {
 public:
  CallableChunkJob(py::Object func, std::shared_ptr<const ArgumentTuples> items, core::ChunkRange range,
                   core::Ref<BatchCallableCompletion> completion)
      : func_(std::move(func)), items_(std::move(items)), range_(range), completion_(std::move(completion)) {}

  void run() override {
    py::AttachInterpreter attached;
    completion_->run_chunk(range_, "batch callable chunk panicked",
                           [&](std::uint64_t i) { return call_capturing(func_, (*items_)[i], {}); });
    // Released while attached: the last chunk frees the argument tuples here.
    func_.reset();
    items_.reset();
  }

 private:
  py::Object func_;
  std::shared_ptr<const ArgumentTuples> items_;
  core::ChunkRange range_;
  core::Ref<BatchCallableCompletion> completion_;
};

constexpr TaskClassSpec batch_callable_task_spec = task_class_spec(
    "builtins.BatchCallableTask", "An awaitable batch of Python callables executed in parallel across Velmora workers.");

constexpr py::Signature<2> batch_signature{"batch_spawn_callable", "", {"func", "args_list"}, 2};

ArgumentTuples convert_args_list(py::Handle args_list) {
  return with_parameter_note("args_list", [&] {
    ArgumentTuples tuples;
    refuse_str_or_non_sequence(args_list);
    tuples.reserve(length_hint(args_list));
    for_each_item(args_list, [&](py::Handle item) {
      if (!PyTuple_Check(item.get())) raise_not_an_instance(item, "tuple");
      tuples.push_back(py::Object::borrow(item));
    });
    return tuples;
  });
}

py::Object batch_spawn_callable(py::Handle func, py::Handle args_list) {
  auto items = std::make_shared<const ArgumentTuples>(convert_args_list(args_list));
  auto completion = core::make_ref<BatchCallableCompletion>(items->size(), "batch callable task not completed");
  spawn_chunks(items->size(), *completion, [&](core::ChunkRange range) {
    return std::make_unique<CallableChunkJob>(py::Object::borrow(func), items, range, completion);
  });
  return make_task_handle(batch_callable_task_class(), std::move(completion));
}

}  // namespace

py::HeapTypeBase& batch_callable_task_class() { return task_type<batch_callable_task_spec>(); }

PyMethodDef* batch_spawn_callable_def() {
  static PyMethodDef def = py::fastcall_function_def<batch_signature, batch_spawn_callable>(
      "batch_spawn_callable(func, args_list)\n--\n\n"
      "Vectorized batch dispatch of multiple Python callables across Velmora workers.");
  return &def;
}

}  // namespace velmora::module
