#include "module/completion/completion_waiter.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "binding/error.hpp"
#include "binding/interpreter.hpp"
#include "core/pool.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

using namespace std::chrono_literals;

// How late a signal handler may run on a waiting main thread, and how late a
// wait learns that nobody is left to finish its work.
constexpr auto check_interval = 50ms;
// How long a helping waiter dozes when it found no job: a job pushed where no
// idle worker sees it (the waiter may be the pool's only worker) is still run.
constexpr auto help_doze = 1ms;
// Timeouts beyond this many seconds wait without a limit.
constexpr double longest_timeout = 1e9;

// Its address tells the calling thread apart from every other live thread;
// in a forked child the forking thread keeps its address.
thread_local const char t_thread_mark = 0;

WaitDeadline earlier(WaitDeadline a, WaitDeadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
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

bool CompletionWaiter::sleep_until_told(WaitDeadline until, bool helps) {
  for (;;) {
    if (was_told()) return true;
    const auto now = WaitClock::now();
    if (until && now >= *until) return false;
    if (helps && core::help_run_one_job()) continue;
    // A tell between was_told() and this park leaves the parker's token set,
    // so the park returns at once: no wake-up is lost.
    WaitDeadline wake = until;
    if (helps) wake = earlier(wake, now + help_doze);
    parker_.park_until(wake.value_or(WaitClock::time_point::max()));
  }
}

bool CompletionWaiter::wait(WaitDeadline deadline) {
  const bool helps = core::current_thread_takes_part();
  // relaxed: only this thread writes it, and a forked child reads a snapshot.
  waiting_thread_.store(&t_thread_mark, std::memory_order_relaxed);
  struct Leaving {
    std::atomic<const void*>& waiting_thread;
    ~Leaving() { waiting_thread.store(nullptr, std::memory_order_relaxed); }
  } leaving{waiting_thread_};
  for (;;) {
    // In slices: after each, the signal handlers run (on the main thread),
    // and the wait ends if the pool has stopped with nobody left to finish
    // the work.
    WaitDeadline until = deadline;
    const auto now = WaitClock::now();
    if (now < WaitClock::time_point::max() - check_interval) until = earlier(until, now + check_interval);
    bool told = false;
    {
      py::ReleaseInterpreter detached;  // re-attaching drains deferred releases
      told = sleep_until_told(until, helps);
    }
    if (told) return true;
    if (deadline && WaitClock::now() >= *deadline) return false;
    // The last thread to leave may have completed the work just before: a
    // tell comes before that thread leaves the registry.
    const core::Runtime* runtime = core::runtime_if_started();
    if (runtime != nullptr && nobody_left_to_run(runtime->shared()) && !was_told()) {
      py::raise(PyExc_RuntimeError,
                "the Velmora worker pool was shut down before the awaited work completed, and no thread is left "
                "to run it");
    }
    if (PyErr_CheckSignals() < 0) py::throw_python_error();
  }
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
