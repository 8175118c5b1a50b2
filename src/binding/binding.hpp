// velmora::py -- the binding layer: the one way native code meets CPython.
//
// Include this header. Everything Python-callable goes through the entry
// protocol (entry.hpp): deferred releases are drained first; the body is plain
// C++ that returns an owning `Object` or throws; `PythonError` means "a Python
// exception is pending", `core::Panic` and any other C++ exception become
// `PanicException` (which derives from BaseException).
//
// Handles (object.hpp): `Handle` borrows, `Object` owns. `Object::steal(p)`
// takes a new reference, `Object::borrow(p)` adds one, `check(p)` steals or
// throws PythonError on NULL, `obj.leak()` hands the reference out. An Object
// dropped on an unattached thread is released later by the next attached one.
//
// A module function with parameters:
//
//   constexpr py::Signature<2> spawn_signature{"spawn_native_pipeline", "", {"payload", "rounds"}, 1};
//   py::Object spawn(py::Handle payload, py::Handle rounds) {  // omitted optional => null Handle
//     std::uint64_t n = rounds ? py::to_u64(rounds, "rounds") : 100;  // failures carry the note
//     ...
//     return py::create_instance<NativeTaskState>(native_task_type().get(), std::move(completion));
//   }
//   PyMethodDef def = py::fastcall_function_def<spawn_signature, spawn>(
//       "spawn_native_pipeline(payload, rounds=100)\n--\n\nDocstring proper.");
//
// A class: its native State, a method with a borrow, a type slot, the type.
//
//   struct TokenState {
//     std::shared_ptr<Flag> flag;
//     static constexpr bool weak_referenceable = true;        // optional
//     // static constexpr std::string_view unsendable_name = "velmora_sys::PyX";  // thread-bound
//   };
//   py::Object is_cancelled(py::Instance<TokenState>& self) { return py::boolean(self.state().flag->get()); }
//   PyMethodDef methods[] = {
//       py::noargs_method_def<is_cancelled, py::Borrow::shared>("is_cancelled", "is_cancelled($self)\n--\n\n..."),
//       {nullptr, nullptr, 0, nullptr}};
//   py::HeapType<TokenState> token_type("builtins.CancellationToken", doc_or_null,
//       {{Py_tp_methods, methods}, {Py_tp_new, reinterpret_cast<void*>(py::new_slot<new_signature, make_token>)},
//        {Py_tp_iter, reinterpret_cast<void*>(py::unary_slot<iter_body, py::Borrow::shared>)}});
//   token_type.ready()  -> exec step (PythonError on failure);  token_type.get() -> panics on failure.
//   py::expect_instance(arg, token_type.get(), "cancellation_token")  -> checked argument.
//
// A native callable with captures (native_callable.hpp):
//
//   struct AwaitBridge {
//     py::Object loop, future, handle;
//     py::Object operator()(py::CallArguments) { ...; return py::check(PyTuple_New(0)); }
//   };
//   py::Object bridge = py::make_native_callable("AwaitBridge", AwaitBridge{...});
//
// A pool thread doing Python work (interpreter.hpp), and native waits:
//
//   void CallableJob::run() {
//     py::AttachInterpreter attached;   // no-op if already attached; panics while finalizing
//     py::Object result = py::Object::steal(PyObject_Call(...));
//     if (!result) py::Object error = py::take_raised_exception();  // PanicException -> core::panic again
//   }                                   // detaches (a pool thread may linger attached until
//                                       // it runs dry); Objects dropped detached are deferred
//   void NativeJob::run() {
//     py::stop_lingering();             // a job that computes without Python lets go first
//     compute();
//   }
//   { py::ReleaseInterpreter released; wait_or_compute(); }   // PyEval_SaveThread / RestoreThread
//
// Releasing references from an unattached thread needs nothing special:
// dropping the Object defers it; py::release_deferred() drains (entry points
// and attachments call it already).
#pragma once

#include "binding/arguments.hpp"
#include "binding/borrow.hpp"
#include "binding/context_scope.hpp"
#include "binding/convert.hpp"
#include "binding/entry.hpp"
#include "binding/entry_points.hpp"
#include "binding/error.hpp"
#include "binding/heap_type.hpp"
#include "binding/instance.hpp"
#include "binding/interned.hpp"
#include "binding/interpreter.hpp"
#include "binding/interrupt_watch.hpp"
#include "binding/iterate.hpp"
#include "binding/module_add.hpp"
#include "binding/native_callable.hpp"
#include "binding/object.hpp"
#include "binding/once_object.hpp"
#include "binding/panic_exception.hpp"
