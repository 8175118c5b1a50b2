#include "module/completion/task_completion.hpp"

#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "binding/context_scope.hpp"
#include "binding/error.hpp"
#include "binding/interpreter.hpp"
#include "module/completion/done_callback.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

void call_done_callbacks(std::vector<py::Object> adapters) noexcept {
  for (py::Object& adapter : adapters) {
    if (!py::Object::steal(PyObject_CallNoArgs(adapter.get()))) {
      // The adapter reports its callback's errors itself; this is a failure
      // of the adapter (a panic in it, or no memory for its result).
      report_callback_error("done callback", adapter);
    }
    adapter.reset();
  }
}

void TaskCompletion::add_claim(core::Ref<core::TaskClaim> claim, std::uint64_t units) {
  if (claims_.empty()) spawned_by_registered_thread_ = core::current_thread_takes_part() && !core::on_pool_thread();
  claims_.push_back({std::move(claim), units});
}

bool TaskCompletion::run_one_unstarted() {
  if (is_complete()) return false;  // settles an inherited record first
  for (Claim& claim : claims_) {
    std::unique_ptr<core::TaskBody> body = claim.claim->take();
    if (!body) continue;
    // A context of its own, entered on this thread state: the body attaches
    // with this very state, so it runs in that context and leaves the
    // caller's untouched.
    py::ContextScope own_context(py::new_empty_context());
    py::ReleaseInterpreter detached;
    core::run_task_body(std::move(body));
    return true;
  }
  return false;
}

bool TaskCompletion::abandon_if_pool_stopped() {
  if (is_complete() || spawned_by_registered_thread_) return abandoned();
  const core::Runtime* runtime = core::runtime_if_started();
  if (runtime == nullptr || runtime->shared().running()) return false;
  std::uint64_t withdrawn = 0;
  for (Claim& claim : claims_) {
    // The exchange in take() makes the withdrawal certain: a pool thread
    // that still pops the job afterwards finds nothing to run.
    if (std::unique_ptr<core::TaskBody> body = claim.claim->take()) {
      withdrawn += claim.units;
      body.reset();  // attached: its references are released here
    }
  }
  if (withdrawn != 0) {
    abandoned_.store(true, std::memory_order_release);
    finish(withdrawn);
  }
  return abandoned();
}

void TaskCompletion::finish(std::uint64_t units) {
  // acq_rel: release publishes this job's stored outcome to readers of
  // `remaining_`; acquire makes the other chunks' outcomes visible to the last
  // one, which fires the callbacks.
  if (remaining_.fetch_sub(units, std::memory_order_acq_rel) != units) return;
  std::vector<py::Object> fired;
  std::vector<Registration> told;
  {
    std::lock_guard lock(callbacks_mutex_);
    fired = std::exchange(callbacks_, {});
    told = std::exchange(listeners_, {});
  }
  tell_listeners(std::move(told));
  if (fired.empty()) return;  // nobody calls back: the interpreter is not touched
  py::AttachInterpreter attached;
  call_done_callbacks(std::move(fired));
}

void TaskCompletion::tell_listeners(std::vector<Registration> listeners) noexcept {
  for (Registration& registration : listeners) registration.listener->completed(registration.tag);
}

bool TaskCompletion::add_listener(core::Ref<CompletionListener> listener, std::size_t tag) {
  settle_if_inherited();
  // Read under the mutex that finish() takes after completing the record:
  // either finish() finds the registration, or this read sees completion.
  std::lock_guard lock(callbacks_mutex_);
  if (is_complete()) return false;
  // Listed before the listener is stored, as in add_done_callback.
  if (listener->may_live_in_child()) join_fork_list();
  listeners_.push_back({std::move(listener), tag});
  return true;
}

void TaskCompletion::remove_listener(const CompletionListener* listener) noexcept {
  // The caller holds its own reference to `listener`, so erasing ours never
  // destroys it under the mutex.
  std::lock_guard lock(callbacks_mutex_);
  std::erase_if(listeners_, [&](const Registration& r) { return r.listener.get() == listener; });
}

void TaskCompletion::add_done_callback(py::Object adapter) {
  settle_if_inherited();
  std::vector<py::Object> fired;
  {
    std::lock_guard lock(callbacks_mutex_);
    if (is_complete()) {
      fired.push_back(std::move(adapter));
    } else {
      // Listed before the callback is stored: a fork between the two finds
      // the record listed, so a child settles it (and calls what it finds).
      join_fork_list();
      callbacks_.push_back(std::move(adapter));
      // The completing job may have finished since the first read: if so it
      // has not yet taken the list (we hold the mutex), and firing it here
      // leaves it an empty list to find.
      if (!is_complete()) return;
      fired = std::exchange(callbacks_, {});
    }
  }
  call_done_callbacks(std::move(fired));
}

py::Object TaskCompletion::result() {
  settle_if_inherited();
  if (forked_away_) py::raise(PyExc_RuntimeError, kForkedAwayMessage);
  if (abandoned() && is_complete()) raise_nobody_left_to_run();
  return read_outcome();
}

py::Object TaskCompletion::error() {
  settle_if_inherited();
  if (forked_away_) return py::new_exception(PyExc_RuntimeError, kForkedAwayMessage);
  if (abandoned()) return py::new_exception(PyExc_RuntimeError, kNeverRunMessage);
  return read_error();
}

void TaskCompletion::settle(bool in_fork_hook) noexcept {
  const std::uint32_t now = fork_generation();
  std::uint32_t seen = born_in_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == now) return;  // settled already, by this thread or another
    if (seen == kSettling) {
      std::this_thread::yield();  // another thread is settling it: briefly, without Python
      seen = born_in_.load(std::memory_order_acquire);
      continue;
    }
    if (born_in_.compare_exchange_weak(seen, kSettling, std::memory_order_acquire, std::memory_order_acquire)) break;
  }
  // Alone with the record now. Lists caught half-changed by a thread that did
  // not survive are forgotten (leaked) rather than read. The listeners are
  // blocked waiters and parked coroutines of the parent: the coroutines
  // settle on their own, and of the waiters only those whose thread lives in
  // the child are told; the rest are forgotten too, never told.
  std::vector<Registration> told;
  if (callbacks_mutex_.reset_after_fork()) {
    new (&callbacks_) std::vector<py::Object>();
  } else if (in_fork_hook) {
    try {
      for (Registration& registration : listeners_) {
        if (registration.listener->lives_in_child()) told.push_back(std::move(registration));
      }
    } catch (...) {
      // Out of memory: the listeners not moved yet are forgotten.
    }
  }
  new (&listeners_) std::vector<Registration>();
  reset_outcome_locks_after_fork();
  std::vector<py::Object> fired;
  if (remaining_.load(std::memory_order_relaxed) != 0) {
    forked_away_ = true;
    remaining_.store(0, std::memory_order_release);
    fired = std::exchange(callbacks_, {});
  }
  born_in_.store(now, std::memory_order_release);
  tell_listeners(std::move(told));
  if (fired.empty()) return;
  try {
    py::AttachInterpreter attached;  // callers are attached already, bar none
    call_done_callbacks(std::move(fired));
  } catch (...) {
    // Cannot attach (the interpreter is finalizing): the callbacks are dropped.
  }
}

}  // namespace velmora::module
