// batch_spawn_callable: one Python callable over many argument tuples, in
// chunks, as a BatchCallableTask.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "binding/binding.hpp"
#include "core/blocking.hpp"
#include "core/task_job.hpp"
#include "module/classes.hpp"
#include "module/completion/batch_completion.hpp"
#include "module/functions.hpp"
#include "module/handles/task_handle.hpp"
#include "module/pool/pool_access.hpp"
#include "module/pool/runner_offers.hpp"
#include "module/tasks/chunk_spawning.hpp"
#include "module/tasks/sequence_argument.hpp"

namespace velmora::module {
namespace {

using BatchCallableCompletion = BatchCompletion<CallOutcome>;
using ArgumentTuples = std::vector<py::Object>;

// The calls of one chunk, func(*item) for each item of its range, shared by
// the runners that take them (pool/runner_offers.hpp): the chunk's own job,
// then the runners it offers. A chunk of calls that never block runs as a
// batch should: its job takes call after call in order, one uncontended
// fetch_add per call, and the runner it offered finds nothing left and ends
// without taking the interpreter. When a call blocks, the offered runner is
// the work that waits: a stand-in takes it and the calls behind the blocked
// one, so none of them waits for it.
//
// A runner takes its calls inside one judged region, as an Executor call runs
// in one: a call that blocks gives its place up, which is what lets the queued
// runner get a stand-in, and a call that computes keeps it. One region for
// all its calls, not one per call, so that a small call pays one relaxed load
// for it; a runner released during a call renews the region before its next
// call, taking its place back before it computes again.
class ChunkCalls final : public core::RefCounted {
 public:
  ChunkCalls(py::Object func, std::shared_ptr<const ArgumentTuples> items, core::ChunkRange range,
             core::Ref<BatchCallableCompletion> completion)
      : func_(std::move(func)),
        items_(std::move(items)),
        end_(range.end),
        completion_(std::move(completion)),
        unfinished_(range.size()),
        cursor_(range.start) {}

  // Whether calls are left to take; for another runner than the one asking.
  bool calls_left() const noexcept { return cursor_.load(std::memory_order_relaxed) < end_; }
  bool calls_left_for_others() const noexcept { return cursor_.load(std::memory_order_relaxed) + 1 < end_; }

  // Runs calls taken from the cursor until none is left; an exception is that
  // call's outcome and the loop goes on. A panic (for example a
  // PanicException raised by func) takes every call not yet taken and fails
  // the batch. The runner that finishes the chunk's last call drops its
  // Python references (so a runner that finds no call left need not attach).
  // Attached.
  void take_calls(std::uint64_t expected) {
    std::uint64_t taken = 0;
    {
      core::BlockingRegion region(core::RegionKind::judged);
      taken = completion_->run_taken(
          [&]() -> std::optional<std::uint64_t> {
            // Relaxed: the read-modify-write order alone hands each call out
            // once; what a call reads was published with the runner's job.
            const std::uint64_t i = cursor_.fetch_add(1, std::memory_order_relaxed);
            if (i >= end_) return std::nullopt;
            return i;
          },
          [&]() -> std::uint64_t {
            const std::uint64_t next = cursor_.exchange(end_, std::memory_order_relaxed);
            return next < end_ ? end_ - next : 0;
          },
          expected, "batch callable chunk panicked", [&](std::uint64_t i) {
            if (region.released()) region.renew();
            return call_capturing(func_, (*items_)[i], {});
          });
    }
    // acq_rel: the runner that finishes the chunk drops the references after
    // every other runner's last use of them.
    if (unfinished_.fetch_sub(taken, std::memory_order_acq_rel) == taken) {
      func_.reset();
      items_.reset();
    }
    completion_->finish(taken);
  }

 private:
  py::Object func_;
  std::shared_ptr<const ArgumentTuples> items_;
  const std::uint64_t end_;
  core::Ref<BatchCallableCompletion> completion_;
  std::atomic<std::uint64_t> unfinished_;  // calls not taken, or taken and not finished
  std::atomic<std::uint64_t> cursor_;
};

// Attached for its whole run, unless it finds no call left: an offered runner
// whose calls were all taken by others (the common case for calls that do not
// block) ends without taking the interpreter. A refusal to attach ends the run
// before it took a call: the chunk's job then leaves its calls to no one and
// the batch never completes; an offered runner leaves them to the chunk's
// job, which takes calls until none is left.
class ChunkRunner final : public core::TaskBody {
 public:
  ChunkRunner(core::Ref<ChunkCalls> calls, std::uint64_t expected) : calls_(std::move(calls)), expected_(expected) {}

  void run() override {
    if (!calls_->calls_left()) return;
    py::AttachInterpreter attached;
    offer_runners([&] { return calls_->calls_left_for_others(); }, [&] { return std::make_unique<ChunkRunner>(calls_, 1); });
    calls_->take_calls(expected_);
  }

 private:
  core::Ref<ChunkCalls> calls_;
  std::uint64_t expected_;  // how many calls it will likely take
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
    return std::make_unique<ChunkRunner>(
        core::make_ref<ChunkCalls>(py::Object::borrow(func), items, range, completion), range.size());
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
