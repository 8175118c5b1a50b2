// The completion record of a batch (BatchNativeTask, BatchCallableTask): one
// slot per input, written by the chunk that owns it, plus the message of a
// chunk that panicked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.hpp"
#include "module/exceptions.hpp"
#include "module/task_completion.hpp"
#include "module/task_outcome.hpp"

namespace velmora::module {

template <class Slot>
class BatchCompletion final : public TaskCompletion {
 public:
  BatchCompletion(std::uint64_t count, std::string_view not_completed_message)
      : TaskCompletion(count), slots_(count), not_completed_message_(not_completed_message) {}

  // A chunk's outputs for inputs start .. start + outputs.size() - 1, moved
  // in under one lock. The chunk calls finish() afterwards.
  void store_chunk(std::uint64_t start, std::vector<Slot> outputs) {
    std::lock_guard lock(results_mutex_);
    for (std::size_t k = 0; k < outputs.size(); ++k) slots_[start + k].emplace(std::move(outputs[k]));
  }

  // The last chunk to panic wins.
  void store_panic(std::string message) {
    std::lock_guard lock(panic_mutex_);
    panic_message_ = std::move(message);
  }

  // The list of outcomes in input order (None for an empty slot); the first
  // raised outcome met is raised instead; a stored panic raises PanicInTask.
  py::Object result() override {
    if (!is_complete()) py::raise(PyExc_RuntimeError, not_completed_message_);
    std::optional<std::string> panic;
    {
      std::lock_guard lock(panic_mutex_);
      panic = panic_message_;
    }
    if (panic) py::raise(panic_in_task_type(), *panic);
    std::vector<std::optional<Slot>> seen;
    seen.reserve(slots_.size());
    {
      std::lock_guard lock(results_mutex_);
      for (const auto& slot : slots_) {
        if (slot) {
          seen.emplace_back(copy_for_reading(*slot));
        } else {
          seen.emplace_back();
        }
      }
    }
    py::Object list = py::check(PyList_New(static_cast<Py_ssize_t>(seen.size())));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      py::Object item = seen[i] ? to_python(std::move(*seen[i])) : py::none();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.leak());
    }
    return list;
  }

 private:
  ByteLock results_mutex_;
  std::vector<std::optional<Slot>> slots_;  // guarded by results_mutex_
  ByteLock panic_mutex_;
  std::optional<std::string> panic_message_;  // guarded by panic_mutex_
  std::string_view not_completed_message_;    // a string literal
};

}  // namespace velmora::module
