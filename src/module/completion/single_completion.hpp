// The completion record of a single task (NativeTask, CallableTask): one
// outcome, pending until its job stores it.
#pragma once

#include <mutex>
#include <optional>

#include "binding/error.hpp"
#include "module/completion/task_completion.hpp"
#include "module/completion/task_outcome.hpp"

namespace velmora::module {

template <class Outcome>
class SingleCompletion final : public TaskCompletion {
 public:
  SingleCompletion() noexcept : TaskCompletion(1) {}
  ~SingleCompletion() override { leave_fork_list(); }

  // The job stores before it calls finish(1), so result() answers as soon as
  // is_complete() does (and possibly a moment earlier).
  void store(Outcome outcome) {
    std::lock_guard lock(outcome_mutex_);
    outcome_ = std::move(outcome);
  }

  py::Object read_outcome() override {
    std::optional<Outcome> seen;
    {
      std::lock_guard lock(outcome_mutex_);
      if (outcome_) seen.emplace(copy_for_reading(*outcome_));
    }
    if (!seen) py::raise(PyExc_RuntimeError, "task not completed");
    return to_python(std::move(*seen));
  }

  py::Object read_error() override {
    std::lock_guard lock(outcome_mutex_);
    return outcome_ ? raised_error(*outcome_) : py::Object();
  }

  int visit_outcome(visitproc visit, void* arg) const noexcept override {
    return outcome_ ? visit_python_references(*outcome_, visit, arg) : 0;
  }
  void drop_outcome() noexcept override {
    py::Object dropped;
    {
      std::lock_guard lock(outcome_mutex_);
      if (outcome_) dropped = take_python_references(*outcome_);
    }
  }

 private:
  // A store caught half-way by the fork belongs to a record that is settled
  // as forked away, whose outcome is never read.
  void reset_outcome_locks_after_fork() noexcept override { outcome_mutex_.reset_after_fork(); }

  core::ByteLock outcome_mutex_;
  std::optional<Outcome> outcome_;  // guarded by outcome_mutex_
};

}  // namespace velmora::module
