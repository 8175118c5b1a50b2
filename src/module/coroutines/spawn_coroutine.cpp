// spawn_coroutine: a coroutine task from Python, with an optional done
// callback and cancellation token.
#include "binding/binding.hpp"
#include "module/cancellation_token.hpp"
#include "module/coroutines/coroutine_task.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

// Turns the Python arguments into owned references and hands them to CoroutineTask::spawn, which
// submits the first step; the caller gets None back without waiting for the coroutine's outcome.
constexpr py::Signature<3> spawn_coroutine_signature{
    "spawn_coroutine", "", {"coro", "done_callback", "cancellation_token"}, 1};

py::Object spawn_coroutine(py::Handle coro, py::Handle done_callback, py::Handle cancellation_token) {
  // Stays null when the token is omitted or None; spawn then gives the task a private flag that is
  // never set.
  CancellationFlagRef flag;
  if (!cancellation_token.is_absent_or_none()) {
    flag = cancellation_flag_of(
        py::expect_instance(cancellation_token, cancellation_token_type(), "cancellation_token"));
  }
  // An explicit None counts as omitted: the task gets an empty object, not None, which it could
  // not call.
  py::Object callback = done_callback.is_absent_or_none() ? py::Object() : py::Object::borrow(done_callback);
  // The task can outlive this call, so it takes its own references instead of relying on the
  // caller's arguments.
  CoroutineTask::spawn(py::Object::borrow(coro), std::move(callback), std::move(flag));
  return py::none();
}

}  // namespace

PyMethodDef* spawn_coroutine_def() {
  // Static because CPython keeps the pointer to a PyMethodDef, not a copy, in the function object
  // built from it.
  static PyMethodDef def = py::fastcall_function_def<spawn_coroutine_signature, spawn_coroutine>(
      "spawn_coroutine(coro, done_callback=None, cancellation_token=None)\n--\n\n"
      "Spawn a Python coroutine into Velmora's shared work-stealing pool.");
  return &def;
}

}  // namespace velmora::module
