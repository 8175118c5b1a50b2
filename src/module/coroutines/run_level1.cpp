// run_level1: runs a root coroutine on the pool and waits for its outcome.
//
// The root task's done callback is a CompletionSender holding the only
// sending end of a per-call channel. The caller waits on the receiving end in
// slices, detached, and between slices re-attaches to run the signal handlers
// (main thread) and to drain deferred releases. Draining matters for the
// "dropped" outcome: when the task's record dies on a detached worker, the
// CompletionSender's release is deferred, and only once it is released does
// the channel disconnect.
//
// On a thread that may run its own work while it waits (a pool thread inside
// a job, or a registered Python thread, not the main thread: see
// completion_waiter.hpp) the caller drives the coroutine itself
// (step_driver.hpp): it runs every step on its own stack, each in the run's
// own contextvars context, and while the coroutine is parked on a task handle
// it runs that task's unstarted jobs. It runs nothing else: between steps its
// wait is a known blocking region, so a stand-in runs the pool's other work
// (core/BLOCKING.md). So a task that runs a coroutine always finishes it,
// however many threads are blocked. Elsewhere the steps run on the pool and
// the caller only waits; once the pool has stopped, it takes back the step
// that is queued (coroutine_task.hpp, StepClaims) and raises at once, rather
// than wait for the last pool thread to leave.
#include <chrono>
#include <optional>
#include <variant>

#include "binding/context_scope.hpp"
#include "binding/entry_points.hpp"
#include "binding/error.hpp"
#include "binding/interpreter.hpp"
#include "binding/native_callable.hpp"
#include "core/blocking.hpp"
#include "core/pool.hpp"
#include "core/sync/completion_channel.hpp"
#include "module/completion/completion_waiter.hpp"
#include "module/coroutines/coroutine_task.hpp"
#include "module/coroutines/step_driver.hpp"
#include "module/functions.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {
namespace {

using namespace std::chrono_literals;

constexpr auto wait_slice = 50ms;

struct Completion {
  py::Object result;
  py::Object error;
};
using Channel = core::CompletionChannel<Completion>;

// The root task's done callback: sends (result, error) as one message.
struct CompletionSender {
  Channel::Sender sender;

  py::Object operator()(py::CallArguments args) {
    if (args.positional.size() < 2) py::raise(PyExc_IndexError, "tuple index out of range");
    // Unsent (the caller stopped waiting): released here, attached.
    std::optional<Completion> unsent = sender.send(
        Completion{py::Object::borrow(args.positional[0]), py::Object::borrow(args.positional[1])});
    return py::check(PyTuple_New(0));
  }
};


// The outcome the root task sent, returned or raised; empty while none came.
py::Object outcome_of(Channel::Received& received) {
  if (auto* completion = std::get_if<Completion>(&received)) {
    if (completion->error.handle().is_none()) return std::move(completion->result);
    py::restore_exception(std::move(completion->error));
    py::throw_python_error();
  }
  if (std::holds_alternative<core::ChannelDisconnected>(received))
    py::raise(PyExc_RuntimeError, "coroutine channel disconnected before completion");
  return {};
}

// Runs every step of the root task on this thread (see the file comment).
py::Object drive_here(py::Handle main_coro) {
  auto [sender, receiver] = Channel::open();
  py::Object done_callback = py::make_native_callable("CompletionSender", CompletionSender{std::move(sender)});
  auto driver = core::make_ref<StepDriver>();
  CoroutineTask::spawn_driven(py::Object::borrow(main_coro), std::move(done_callback), driver);
  struct Leave {
    StepDriver& driver;
    // A wait ended by an error leaves the coroutine to the pool.
    ~Leave() {
      if (core::Ref<core::Job> step = driver.leave()) core::runtime_instance().shared().submit(std::move(step));
    }
  } leave{*driver};
  const py::Object context = py::new_empty_context();  // the run's, for all its steps
  for (;;) {
    if (core::Ref<core::Job> step = driver->take_step()) {
      {
        py::ContextScope steps_context(context.share());
        step->run();  // attached already: the step's own attach does nothing
      }
      step = {};
      Channel::Received received = receiver.try_receive();
      if (py::Object outcome = outcome_of(received)) return outcome;
      continue;
    }
    core::Ref<TaskCompletion> awaited = driver->awaited();
    if (awaited) {
      // Withdrawn after shutdown, it completes: the coroutine's await raises.
      if (awaited->abandon_if_pool_stopped() || awaited->run_one_unstarted()) continue;
    }
    {
      py::ReleaseInterpreter detached;  // re-attaching drains deferred releases (a dropped task among them)
      core::BlockingRegion blocked(core::RegionKind::known);
      driver->sleep_until(core::Parker::Clock::now() + wait_slice);
    }
    Channel::Received received = receiver.try_receive();
    if (py::Object outcome = outcome_of(received)) return outcome;
    if (PyErr_CheckSignals() < 0) py::throw_python_error();
  }
}

py::Object run_level1(py::Handle main_coro) {
  if (wait_may_run_own_work()) return drive_here(main_coro);
  auto [sender, receiver] = Channel::open();
  py::Object done_callback = py::make_native_callable("CompletionSender", CompletionSender{std::move(sender)});
  core::PoolShared& pool = pool_for_new_work();
  // Only the claims: a reference to the task itself would keep a dropped
  // task alive, and its channel would never disconnect.
  auto claims = core::make_ref<StepClaims>();
  CoroutineTask::spawn(py::Object::borrow(main_coro), std::move(done_callback), nullptr, claims);

  for (;;) {
    Channel::Received received = [&] {
      py::ReleaseInterpreter detached;  // re-attaching drains deferred releases
      // The root task's steps among them.
      while (run_own_work_after_shutdown(pool)) {
        Channel::Received early = receiver.try_receive();
        if (!std::holds_alternative<core::ChannelTimedOut>(early)) return early;
      }
      core::BlockingRegion blocked(core::RegionKind::known);
      return receiver.receive_until(core::deadline_after(wait_slice));
    }();
    if (py::Object outcome = outcome_of(received)) return outcome;
    // Once the pool has stopped, a step still queued is run by nobody: pool
    // threads finish what they run and leave. A pool thread that looked at
    // `running` just before the stop may still pop the step, so it is taken
    // back rather than assumed dead: the claim's read-modify-write gives it
    // to exactly one side, and taken back it never runs. A step already
    // running is left to finish (its claim is spent), and a step on a
    // registered thread's own queue is left to that thread.
    if (!pool.running() && claims->take_back()) raise_nobody_left_to_run();
    if (nobody_left_to_run(pool)) raise_nobody_left_to_run();
    if (PyErr_CheckSignals() < 0) py::throw_python_error();
  }
}

constexpr py::Signature<1> run_level1_signature{"run_level1", "", {"main_coro"}, 1};

}  // namespace

PyMethodDef* run_level1_def() {
  static PyMethodDef def = py::fastcall_function_def<run_level1_signature, run_level1>(
      "run_level1(main_coro)\n--\n\n"
      "Velmora Level 1 native executor entry point: runs a root coroutine to completion.");
  return &def;
}

}  // namespace velmora::module
