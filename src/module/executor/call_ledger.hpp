// The ledger of velmora.Executor's native calls (executor_calls.cpp): the
// calls submitted and not finished, each with its concurrent.futures.Future.
//
// Who starts a call: its job or a withdrawal, whichever claims it first. Only
// the winner moves the future out of PENDING (the job through
// set_running_or_notify_cancel, the withdrawing Python code through cancel and
// set_running_or_notify_cancel), so a future is never notified twice and a
// withdrawn call never runs.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "binding/object.hpp"
#include "core/job.hpp"
#include "core/sync/byte_lock.hpp"

namespace velmora::module {

// One call in the ledger. Its links are guarded by the ledger's lock; the
// ledger holds one reference while the call is listed.
class ExecutorCall final : public core::RefCounted, public core::InJobMemory {
 public:
  explicit ExecutorCall(py::Object future) : future_(std::move(future)) {}

  // acq_rel: the winner sees whatever the other party did before trying.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Acquire: pairs with the claim's release half, for a call that only checks.
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  py::Handle future() const noexcept { return future_; }

  ExecutorCall* prev = nullptr;
  ExecutorCall* next = nullptr;
  bool listed = false;

 private:
  py::Object future_;  // set once; released by whoever drops the last reference
  std::atomic<bool> claimed_{false};
};

// The executor's calls that have not finished, and whether it still takes
// new ones. Never runs Python code while its lock is held: dropping a future
// may run arbitrary finalizers, so unlisted calls are released after unlock.
class CallLedger final : public core::RefCounted {
 public:
  // Lists `calls`, all or none: false (nothing listed) once the ledger
  // refuses new calls.
  bool list_all(std::span<const core::Ref<ExecutorCall>> calls) {
    std::lock_guard lock(lock_);
    if (!refusal_.empty()) return false;
    for (const core::Ref<ExecutorCall>& call : calls) {
      ExecutorCall* raw = core::Ref<ExecutorCall>(call).leak();  // the ledger's reference
      raw->listed = true;
      raw->next = head_;
      if (head_ != nullptr) head_->prev = raw;
      head_ = raw;
    }
    return true;
  }

  // Takes `call` off the ledger; returns the ledger's reference to it (empty
  // when it was not listed), to be dropped by the caller outside the lock.
  core::Ref<ExecutorCall> unlist(ExecutorCall& call) {
    std::lock_guard lock(lock_);
    return unlist_locked(call);
  }

  // The first message given wins; later ones are ignored.
  void refuse(std::string message) {
    std::lock_guard lock(lock_);
    if (refusal_.empty()) refusal_ = std::move(message);
  }
  std::string refusal() {
    std::lock_guard lock(lock_);
    return refusal_;
  }

  // The calls listed now, each with a new reference.
  std::vector<core::Ref<ExecutorCall>> listed() {
    std::vector<core::Ref<ExecutorCall>> calls;
    std::lock_guard lock(lock_);
    for (ExecutorCall* call = head_; call != nullptr; call = call->next) calls.push_back(core::Ref<ExecutorCall>::share(call));
    return calls;
  }

  // Claims and unlists every listed call that `wanted(call)` selects and no
  // job has claimed yet.
  template <class Wanted>
  std::vector<core::Ref<ExecutorCall>> withdraw_unstarted(Wanted&& wanted) {
    std::vector<core::Ref<ExecutorCall>> withdrawn;
    std::lock_guard lock(lock_);
    for (ExecutorCall* call = head_; call != nullptr;) {
      ExecutorCall* next = call->next;
      if (wanted(*call) && call->claim()) withdrawn.push_back(unlist_locked(*call));
      call = next;
    }
    return withdrawn;
  }

  // A forked child: the jobs of the listed calls never run here. The lock is
  // made free first (a thread that did not survive the fork may have held
  // it); every call is unlisted and returned.
  std::vector<core::Ref<ExecutorCall>> forget_after_fork() {
    lock_.reset_after_fork();
    std::vector<core::Ref<ExecutorCall>> forgotten;
    std::lock_guard lock(lock_);
    while (head_ != nullptr) forgotten.push_back(unlist_locked(*head_));
    return forgotten;
  }

 private:
  ~CallLedger() override {
    while (head_ != nullptr) unlist_locked(*head_);
  }

  core::Ref<ExecutorCall> unlist_locked(ExecutorCall& call) {
    if (!call.listed) return {};
    call.listed = false;
    (call.prev != nullptr ? call.prev->next : head_) = call.next;
    if (call.next != nullptr) call.next->prev = call.prev;
    call.prev = call.next = nullptr;
    return core::Ref<ExecutorCall>::adopt(&call);
  }

  core::ByteLock lock_;
  ExecutorCall* head_ = nullptr;  // most recent first
  std::string refusal_;           // empty while new calls are taken
};

// Marks the calling thread as running calls of `ledger` for the guard's
// lifetime. Guards nest: a call may wait inside for work that the waiting
// thread runs itself.
class RunningCall {
 public:
  explicit RunningCall(const CallLedger& ledger);
  ~RunningCall();
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
  // Whether the calling thread is inside a guard of `ledger`.
  static bool running_here(const CallLedger& ledger) noexcept;
};


// The future protocol of concurrent.futures, as the standard pool's work item
// follows it. start_future: set_running_or_notify_cancel(), false when the
// future was cancelled. complete_future: set_exception(raised) when given,
// else set_result(result). An error of the future itself (a state that
// someone else changed) is reported as unraisable.
bool start_future(py::Handle future);
void complete_future(py::Handle future, py::Handle result, py::Handle raised);

}  // namespace velmora::module
