/*
 * Wraps a shared atomic flag in a Python object. Constructing the object makes a fresh flag, its
 * methods set or read that flag, and cancellation_flag_of gives native code a further reference to
 * the same one. A cancel() from Python is therefore visible to native holders, and the flag
 * outlives the Python object for as long as one of them keeps it.
 */
#include "module/cancellation_token.hpp"

#include "binding/binding.hpp"
#include "module/classes.hpp"
#include "module/exceptions.hpp"

namespace velmora::module {
namespace {

struct TokenState {
  CancellationFlagRef flag;  // never reassigned: reading it needs only the shared borrow
  static constexpr bool weak_referenceable = true;
};
using Token = py::Instance<TokenState>;

constexpr py::Signature<0> new_signature{"__new__", "CancellationToken", {}, 0};

// The signature takes no arguments, so two tokens built from Python start with separate flags.
py::Object new_token(PyTypeObject* type) { return py::create_instance<TokenState>(type, make_cancellation_flag()); }

py::Object cancel(Token& self) {
  self.state().flag->cancel();
  return py::none();
}

py::Object is_cancelled(Token& self) { return py::boolean(self.state().flag->is_cancelled()); }

// py::raise leaves by a C++ exception, so None is returned only while the flag is unset.
py::Object throw_if_cancelled(Token& self) {
  if (self.state().flag->is_cancelled()) py::raise(task_cancelled_type(), "operation was cancelled");
  return py::none();
}

// A shared borrow is enough even for cancel: it writes the atomic behind the pointer and leaves
// TokenState unchanged. The null entry at the end tells CPython where the table stops.
PyMethodDef methods[] = {
    py::noargs_method_def<cancel, py::Borrow::shared>(
        "cancel", "cancel($self)\n--\n\nTrigger cancellation across all threads watching this token."),
    py::noargs_method_def<is_cancelled, py::Borrow::shared>(
        "is_cancelled", "is_cancelled($self)\n--\n\nCheck whether cancellation was requested."),
    py::noargs_method_def<throw_if_cancelled, py::Borrow::shared>(
        "throw_if_cancelled",
        "throw_if_cancelled($self)\n--\n\nRaise `TaskCancelled` if this token has been cancelled."),
    {nullptr, nullptr, 0, nullptr},
};

py::HeapType<TokenState> token_class("builtins.CancellationToken",
                                     "CancellationToken()\n--\n\n"
                                     "A flag for cooperative cancellation, shared across threads.\n\n"
                                     "cancel() sets it for good; code that was given the token checks it with\n"
                                     "is_cancelled() or throw_if_cancelled() and stops on its own. Passed to\n"
                                     "spawn_coroutine, it is checked before each step of the coroutine, which\n"
                                     "then ends with TaskCancelled.",
                                     {{Py_tp_methods, methods},
                                      {Py_tp_new, reinterpret_cast<void*>(py::new_slot<new_signature, new_token>)}});

}  // namespace

CancellationFlagRef make_cancellation_flag() { return std::make_shared<CancellationFlag>(); }

// Returning by value copies the shared_ptr, so the result stays valid after the token is
// deallocated.
CancellationFlagRef cancellation_flag_of(py::Handle token) { return Token::from(token.get()).state().flag; }

PyTypeObject* cancellation_token_type() { return token_class.get(); }

py::HeapTypeBase& cancellation_token_class() { return token_class; }

}  // namespace velmora::module
