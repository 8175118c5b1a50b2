// The completion record of a batch (BatchNativeTask, BatchCallableTask): one
// slot per input, written by the chunk that owns it, plus the failure of a
// chunk whose computation failed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/error.hpp"
#include "core/sync/chunk_range.hpp"
#include "module/completion/task_completion.hpp"
#include "module/completion/task_outcome.hpp"

namespace velmora::module {

template <class Slot>
class BatchCompletion final : public TaskCompletion {
 public:
  // Slots are default-initialised, not value-initialised: a batch of native
  // digests does not write (and fault in) its whole result array on the
  // spawning thread before any chunk starts; each chunk fills its own part.
  BatchCompletion(std::uint64_t count, std::string_view not_completed_message)
      : TaskCompletion(count),
        count_(count),
        slots_(std::make_unique_for_overwrite<Slot[]>(count)),
        not_completed_message_(not_completed_message) {}
  ~BatchCompletion() override { leave_fork_list(); }

  // Runs one chunk of the batch: `compute(i)` gives the output of input i,
  // for every i of `range` in order, inside a task body's boundary.
  template <class Compute>
  void run_chunk(core::ChunkRange range, std::string_view panic_default_message, Compute&& compute) {
    std::uint64_t next = range.start;
    const std::uint64_t taken = run_taken(
        [&]() -> std::optional<std::uint64_t> {
          if (next == range.end) return std::nullopt;
          return next++;
        },
        [&] { return range.end - std::exchange(next, range.end); }, range.size(),
        panic_default_message, std::forward<Compute>(compute));
    finish(taken);
  }

  // Runs the inputs that `take()` hands out, in increasing order, until it
  // gives none: `compute(i)` gives the output of input i, inside a task body's
  // boundary. Outputs of consecutive inputs are stored together, under one
  // lock per run of them. If the computation failed, the outputs not yet
  // stored are dropped, `drain()` takes what `take()` would still hand out
  // (returning how many), and the failure is stored (the last to fail wins).
  // Returns how many inputs it took: the caller then finishes them, and
  // whoever finishes the batch fires its callbacks. `expected` sizes the first
  // run of outputs.
  template <class Take, class Drain, class Compute>
  std::uint64_t run_taken(Take&& take, Drain&& drain, std::uint64_t expected, std::string_view panic_default_message,
                 Compute&& compute) {
    std::vector<Slot> outputs;
    std::uint64_t first = 0;  // the input of outputs[0]
    std::uint64_t taken = 0;
    auto failure = contain_task_failure(
        [&] {
          outputs.reserve(expected);
          while (std::optional<std::uint64_t> i = take()) {
            ++taken;
            if (!outputs.empty() && *i != first + outputs.size()) store(first, outputs);
            if (outputs.empty()) first = *i;
            outputs.push_back(compute(*i));
          }
          if (!outputs.empty()) store(first, outputs);
        },
        panic_default_message);
    if (failure) {
      outputs.clear();
      taken += drain();
      std::lock_guard lock(failure_mutex_);
      failure_ = std::move(*failure);
    }
    return taken;
  }

  // The list of outcomes in input order; the first raised outcome met is
  // raised instead; a stored failure raises PanicInTask (or MemoryError).
  // Without a failure every slot has been stored by the time the batch is
  // complete.
  py::Object read_outcome() override {
    if (!is_complete()) py::raise(PyExc_RuntimeError, not_completed_message_);
    if (std::optional<core::Failure> failure = stored_failure()) raise_task_failure(*failure);
    std::vector<Slot> seen;
    seen.reserve(count_);
    {
      std::lock_guard lock(results_mutex_);
      for (std::size_t i = 0; i < count_; ++i) seen.push_back(copy_for_reading(slots_[i]));
    }
    py::Object list = py::check(PyList_New(static_cast<Py_ssize_t>(count_)));
    for (std::size_t i = 0; i < count_; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::move(seen[i])).leak());
    return list;
  }

  // What result() would raise, found without building the list.
  py::Object read_error() override {
    if (std::optional<core::Failure> failure = stored_failure()) return task_failure_exception(*failure);
    std::lock_guard lock(results_mutex_);
    for (std::size_t i = 0; i < count_; ++i) {
      if (py::Object raised = raised_error(slots_[i])) return raised;
    }
    return {};
  }

  int visit_outcome(visitproc visit, void* arg) const noexcept override {
    for (std::size_t i = 0; i < count_; ++i) {
      if (int stop = visit_python_references(slots_[i], visit, arg)) return stop;
    }
    return 0;
  }
  void drop_outcome() noexcept override {
    // One slot at a time: a release may run Python code that reads result().
    for (std::size_t i = 0; i < count_; ++i) {
      py::Object dropped;
      std::lock_guard lock(results_mutex_);
      dropped = take_python_references(slots_[i]);
    }
  }

 private:
  // Chunks store before they finish: a lock held by a chunk that did not
  // survive the fork belongs to a record settled as forked away, whose
  // outcome is never read.
  void reset_outcome_locks_after_fork() noexcept override {
    results_mutex_.reset_after_fork();
    failure_mutex_.reset_after_fork();
  }

  // Stores `outputs` as the outputs of the inputs from `first` on, and
  // empties it.
  void store(std::uint64_t first, std::vector<Slot>& outputs) {
    {
      std::lock_guard lock(results_mutex_);
      std::move(outputs.begin(), outputs.end(), slots_.get() + first);
    }
    outputs.clear();
  }

  std::optional<core::Failure> stored_failure() {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }

  core::ByteLock results_mutex_;
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;  // guarded by results_mutex_
  core::ByteLock failure_mutex_;
  std::optional<core::Failure> failure_;    // guarded by failure_mutex_
  std::string_view not_completed_message_;  // a string literal
};

}  // namespace velmora::module
