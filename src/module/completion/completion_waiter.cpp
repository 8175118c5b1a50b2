#include "module/completion/completion_waiter.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "binding/error.hpp"
#include "binding/interned.hpp"
#include "binding/interpreter.hpp"
#include "core/blocking.hpp"
#include "core/pool.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

using namespace std::chrono_literals;

// How late a signal handler may run on a waiting main thread, and how late a
// wait learns that nobody is left to finish its work.
constexpr auto check_interval = 50ms;
// Timeouts beyond this many seconds wait without a limit.
constexpr double longest_timeout = 1e9;

// Its address tells the calling thread apart from every other live thread;
// in a forked child the forking thread keeps its address.
thread_local const char t_thread_mark = 0;

py::InternedName thread_module_name("_thread");
py::InternedName main_thread_ident_name("_get_main_thread_ident");

// Whether this thread runs the interpreter's signal handlers. When that
// cannot be told, yes: it then merely never runs an awaited task inline.
bool runs_signal_handlers() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  py::Object thread_module = py::Object::steal(PyImport_Import(thread_module_name.get()));
  py::Object ident = thread_module ? py::Object::steal(PyObject_CallMethodNoArgs(thread_module.get(),
                                                                                main_thread_ident_name.get()))
                                   : py::Object();
  if (!ident) {
    PyErr_Clear();
    return true;
  }
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return main_ident == PyThread_get_thread_ident();
}


}  // namespace

void CompletionWaiter::completed(std::size_t tag) noexcept {
  {
    std::lock_guard lock(told_mutex_);
    told_.push_back(tag);  // within the reserved capacity: never allocates
  }
  // The unpark's release pairs with the park's acquire; the tag itself is
  // published by the mutex.
  parker_.unpark();
}

std::vector<std::size_t> CompletionWaiter::take_told() {
  std::lock_guard lock(told_mutex_);
  std::vector<std::size_t> taken(told_.begin(), told_.end());
  told_.clear();  // keeps the capacity that completed() relies on
  return taken;
}

bool CompletionWaiter::lives_in_child() noexcept {
  const void* waiting = waiting_thread_.load(std::memory_order_relaxed);
  if (waiting != nullptr && waiting != &t_thread_mark) return false;
  told_mutex_.reset_after_fork();  // told_ is whole at every step of completed()
  return true;
}

bool CompletionWaiter::was_told() noexcept {
  std::lock_guard lock(told_mutex_);
  return !told_.empty();
}

bool CompletionWaiter::sleep_until_told(WaitDeadline until) {
  for (;;) {
    if (was_told()) return true;
    if (until && WaitClock::now() >= *until) return false;
    // A tell between was_told() and this park leaves the parker's token set,
    // so the park returns at once: no wake-up is lost.
    parker_.park_until(until.value_or(WaitClock::time_point::max()));
  }
}

namespace {

// Withdraws the unstarted jobs of `awaited` once the pool has stopped, and
// raises RuntimeError if any job of them was withdrawn (now or before).
void raise_if_abandoned(std::span<const core::Ref<TaskCompletion>> awaited) {
  bool abandoned = false;
  for (const auto& record : awaited) abandoned = record->abandon_if_pool_stopped() || abandoned;
  if (abandoned) raise_nobody_left_to_run();
}

}  // namespace

bool CompletionWaiter::wait(WaitDeadline deadline, std::span<const core::Ref<TaskCompletion>> awaited) {
  const core::Runtime* runtime = core::runtime_if_started();
  // relaxed: only this thread writes it, and a forked child reads a snapshot.
  waiting_thread_.store(&t_thread_mark, std::memory_order_relaxed);
  struct Leaving {
    std::atomic<const void*>& waiting_thread;
    ~Leaving() { waiting_thread.store(nullptr, std::memory_order_relaxed); }
  } leaving{waiting_thread_};
  for (;;) {
    // In slices: after each, the signal handlers run (on the main thread),
    // and the wait ends if the pool has stopped before the work ran.
    WaitDeadline until = deadline;
    const auto now = WaitClock::now();
    if (now < WaitClock::time_point::max() - check_interval) {
      until = std::min(until.value_or(WaitClock::time_point::max()), now + check_interval);
    }
    bool told = false;
    {
      py::ReleaseInterpreter detached;  // re-attaching drains deferred releases
      while (runtime != nullptr && !was_told() && run_own_work_after_shutdown(runtime->shared())) {
      }
      core::BlockingRegion blocked(core::RegionKind::known);
      told = sleep_until_told(until);
    }
    if (told) return true;
    if (deadline && WaitClock::now() >= *deadline) return false;
    if (runtime == nullptr) runtime = core::runtime_if_started();
    if (runtime != nullptr && !runtime->shared().running()) {
      raise_if_abandoned(awaited);
      // Work a registered thread queued: only it can still run it. The last
      // thread to leave may have completed the work just before: a tell
      // comes before that thread leaves the registry.
      if (nobody_left_to_run(runtime->shared()) && !was_told()) raise_nobody_left_to_run();
    }
    if (PyErr_CheckSignals() < 0) py::throw_python_error();
  }
}

bool wait_may_run_own_work() { return core::current_thread_takes_part() && !runs_signal_handlers(); }

namespace {

// Whether no thread could be added to run queued work: the pool's threads are
// at their cap and none is parked as a spare.
bool pool_at_thread_cap() {
  const core::Runtime* runtime = core::runtime_if_started();
  if (runtime == nullptr) return false;
  const core::Blocking& blocking = runtime->shared().blocking();
  const core::BlockingCounts counts = blocking.counts();
  return counts.threads >= blocking.thread_cap() && counts.spares == 0;
}

}  // namespace

bool wait_doing_own_work(CompletionWaiter& waiter, std::span<const core::Ref<TaskCompletion>> awaited,
                         std::size_t& first_unstarted, WaitDeadline deadline) {
  raise_if_abandoned(awaited);
  bool told = false;
  if (first_unstarted < awaited.size() && wait_may_run_own_work()) {
    while (!told) {
      if (deadline) {
        if (WaitClock::now() >= *deadline) break;
        if (!pool_at_thread_cap()) {
          // Left to the pool, which has room for a thread to run it; looked
          // at again after a slice.
          told = waiter.wait(std::min(*deadline, WaitClock::now() + check_interval), awaited);
          continue;
        }
      }
      // A job it runs completes its record (or a part of it), and the record
      // tells the waiter like any other completion.
      while (first_unstarted < awaited.size() && !awaited[first_unstarted]->run_one_unstarted()) ++first_unstarted;
      if (first_unstarted == awaited.size()) break;
      told = waiter.was_told();
    }
  }
  if (!told) told = waiter.wait(deadline, awaited);
  raise_if_abandoned(awaited);
  return told;
}

WaitDeadline deadline_from_timeout(py::Handle timeout) {
  if (timeout.is_absent_or_none()) return std::nullopt;
  const double seconds = PyFloat_AsDouble(timeout.get());
  if (seconds == -1.0 && PyErr_Occurred()) {
    py::add_note_to_pending("while processing 'timeout'");
    py::throw_python_error();
  }
  if (std::isnan(seconds)) py::raise(PyExc_ValueError, "timeout must not be NaN");
  const auto now = WaitClock::now();
  if (seconds <= 0) return now;
  if (seconds > longest_timeout) return std::nullopt;
  return now + std::chrono::duration_cast<WaitClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace velmora::module
