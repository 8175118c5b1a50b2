// batch_spawn_native_pipeline: the transform over many payloads, in chunks.
#include <memory>
#include <vector>

#include "binding/binding.hpp"
#include "module/classes.hpp"
#include "module/completion/batch_completion.hpp"
#include "module/functions.hpp"
#include "module/handles/task_handle.hpp"
#include "module/tasks/chunk_spawning.hpp"
#include "module/tasks/digest_outcome.hpp"
#include "module/tasks/payload_conversion.hpp"

namespace velmora::module {
namespace {

using BatchNativeCompletion = BatchCompletion<PipelineDigest>;

// One chunk of payloads, computed without the interpreter.
class NativeChunkJob final : public core::TaskBody {
 public:
  NativeChunkJob(std::shared_ptr<const PayloadArray> payloads, core::ChunkRange range, std::uint64_t rounds,
                 core::Ref<BatchNativeCompletion> completion)
      : payloads_(std::move(payloads)), range_(range), rounds_(rounds), completion_(std::move(completion)) {}

  void run() override {
    py::stop_lingering();  // computes without the interpreter
    // The index goes into the whole array with no chunk start added, so a chunk starting at 100
    // reads payload 100, not 0.
    completion_->run_chunk(range_, "batch chunk panicked",
                           [&](std::uint64_t i) { return pipeline_transform((*payloads_)[i], rounds_); });
  }

 private:
  // Const and shared by the batch's jobs, which read it concurrently without a lock; the last
  // owner frees it.
  std::shared_ptr<const PayloadArray> payloads_;
  core::ChunkRange range_;
  std::uint64_t rounds_;
  core::Ref<BatchNativeCompletion> completion_;
};

constexpr TaskClassSpec batch_native_task_spec = task_class_spec(
    "builtins.BatchNativeTask", "An awaitable batch of native tasks executed in parallel across Velmora workers.");

constexpr py::Signature<2> batch_signature{"batch_spawn_native_pipeline", "", {"payloads", "rounds"}, 1};

// Both arguments are converted before any job exists, so one that fails to convert raises with
// nothing spawned.
py::Object batch_spawn_native_pipeline(py::Handle payloads, py::Handle rounds) {
  auto converted = std::make_shared<const PayloadArray>(convert_payloads(payloads));
  const std::uint64_t count = rounds_or_default(rounds);
  // Sized per payload, not per chunk: 10 payloads in chunks of 4, 4 and 2 complete once all 10 are
  // finished.
  auto completion = core::make_ref<BatchNativeCompletion>(converted->size(), "batch task not completed");
  // Each job gets its own copies of both pointers, which keep the payloads and the record alive
  // after this function returns.
  spawn_chunks(converted->size(), *completion, [&](core::ChunkRange range) {
    return std::make_unique<NativeChunkJob>(converted, range, count, completion);
  });
  // Moved last, because the lambda above copies it for each job.
  return make_task_handle(batch_native_task_class(), std::move(completion));
}

}  // namespace

py::HeapTypeBase& batch_native_task_class() { return task_type<batch_native_task_spec>(); }

PyMethodDef* batch_spawn_native_pipeline_def() {
  // Static because Python function objects keep a pointer to their PyMethodDef, which must outlive
  // them.
  static PyMethodDef def = py::fastcall_function_def<batch_signature, batch_spawn_native_pipeline>(
      "batch_spawn_native_pipeline(payloads, rounds=100)\n--\n\n"
      "Vectorized batch dispatch of multiple native compute tasks across Velmora workers.");
  return &def;
}

}  // namespace velmora::module
