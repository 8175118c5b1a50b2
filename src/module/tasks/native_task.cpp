// The pipeline transform from Python: synchronously with the interpreter
// released (native_pipeline_transform), or as one NativeTask on the pool.
#include <vector>

#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/task_job.hpp"
#include "module/classes.hpp"
#include "module/completion/single_completion.hpp"
#include "module/functions.hpp"
#include "module/handles/task_handle.hpp"
#include "module/pool/pool_access.hpp"
#include "module/tasks/digest_outcome.hpp"
#include "module/tasks/payload_conversion.hpp"

namespace velmora::module {
namespace {

using NativeCompletion = SingleCompletion<PipelineDigest>;

// Runs without the interpreter; attaches only if callbacks wait.
class NativeTaskJob final : public core::TaskBody {
 public:
  // Takes over the payload buffer and holds its own reference to the completion, so the job
  // depends on nothing the spawning call leaves behind.
  NativeTaskJob(std::vector<std::byte> payload, std::uint64_t rounds, core::Ref<NativeCompletion> completion)
      : payload_(std::move(payload)), rounds_(rounds), completion_(std::move(completion)) {}

  // Stores the digest before finish(1) counts the single item as done, so that whoever sees the
  // task finished finds its result in place. The transform is noexcept, so there is no failure to
  // store here.
  void run() override {
    py::stop_lingering();  // computes without the interpreter
    completion_->store(pipeline_transform(payload_, rounds_));
    completion_->finish(1);
  }

 private:
  std::vector<std::byte> payload_;  // a private copy made at spawn time
  std::uint64_t rounds_;
  core::Ref<NativeCompletion> completion_;
};

constexpr TaskClassSpec native_task_spec = task_class_spec(
    "builtins.NativeTask", "An awaitable native task handle driven directly by Velmora's work-stealing pool.");

constexpr py::Signature<2> transform_signature{"native_pipeline_transform", "", {"payload", "rounds"}, 1};
constexpr py::Signature<2> spawn_signature{"spawn_native_pipeline", "", {"payload", "rounds"}, 1};

// Both arguments are converted before the interpreter is released, because conversion can raise
// Python errors.
py::Object native_pipeline_transform(py::Handle payload, py::Handle rounds) {
  std::span<const std::byte> bytes = expect_bytes(payload, "payload");
  const std::uint64_t count = rounds_or_default(rounds);
  // The span only borrows the object's buffer. The computation reads this copy instead, so it
  // touches no Python-owned memory while released.
  std::vector<std::byte> copy(bytes.begin(), bytes.end());
  PipelineDigest digest;
  {
    // The inner scope ends the release before to_python, which allocates a Python object and so
    // needs the interpreter again.
    py::ReleaseInterpreter released;
    digest = pipeline_transform(copy, count);
  }
  return to_python(digest);
}

// Bad arguments raise here, in the caller, before a completion or job exists.
py::Object spawn_native_pipeline(py::Handle payload, py::Handle rounds) {
  std::span<const std::byte> bytes = expect_bytes(payload, "payload");
  const std::uint64_t count = rounds_or_default(rounds);
  auto completion = core::make_ref<NativeCompletion>();
  // The payload is copied because this call can return before the job runs, and the caller may
  // then drop its bytes object. The completion is passed as a second reference, since the handle
  // below needs one too.
  auto body = std::make_unique<NativeTaskJob>(std::vector<std::byte>(bytes.begin(), bytes.end()), count, completion);
  // The claim's size of 1 matches the finish(1) in run(). Through the claim, a waiter can run the
  // body itself if no worker has started it.
  completion->add_claim(core::spawn_task(pool_for_new_work(), std::move(body)), 1);
  return make_task_handle(native_task_class(), std::move(completion));
}

}  // namespace

py::HeapTypeBase& native_task_class() { return task_type<native_task_spec>(); }

PyMethodDef* native_pipeline_transform_def() {
  // Static because CPython keeps a pointer to the definition for as long as the function object
  // lives. The text up to the "--" line becomes the signature that inspect shows, so its
  // rounds=100 must agree with kDefaultRounds.
  static PyMethodDef def = py::fastcall_function_def<transform_signature, native_pipeline_transform>(
      "native_pipeline_transform(payload, rounds=100)\n--\n\n"
      "CPU-intensive native computation step for cryptographic mixing and hashing.\n"
      "Releases the GIL during execution to simulate a real-world native compute task.");
  return &def;
}

PyMethodDef* spawn_native_pipeline_def() {
  static PyMethodDef def = py::fastcall_function_def<spawn_signature, spawn_native_pipeline>(
      "spawn_native_pipeline(payload, rounds=100)\n--\n\n"
      "Spawn a native compute pipeline task directly onto Velmora's work-stealing pool,\n"
      "returning an awaitable NativeTask.");
  return &def;
}

}  // namespace velmora::module
