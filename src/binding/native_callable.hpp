// Native callables with captured state: Python-callable built-in functions
// whose behaviour is a C++ function object.
//
// One heap record holds the function object (its captures) followed by its
// PyMethodDef; a capsule owns the record, and its destructor destroys the
// captures and frees it. The callable is PyCFunction_NewEx(&def, capsule):
// every call finds its captures through the capsule and runs through the
// entry protocol, so a panic in the body reaches the caller as PanicException.
//
//   struct CompletionSender {
//     Channel::Sender sender;                      // captures
//     Object operator()(CallArguments args);       // the call
//   };
//   Object callable = make_native_callable("CompletionSender", CompletionSender{...});
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "binding/entry.hpp"

namespace velmora::py {

struct CallArguments {
  std::span<PyObject* const> positional;
  Handle kwnames;  // tuple of keyword names (their values follow `positional`), or null
};

namespace detail {

inline constexpr const char native_callable_capsule[] = "velmora.native_callable";

template <class F>
struct NativeCallableRecord {
  F function;
  PyMethodDef def;
};

template <class F>
PyObject* call_native_callable(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) noexcept {
  return guarded([&] {
    auto* record = static_cast<NativeCallableRecord<F>*>(PyCapsule_GetPointer(capsule, native_callable_capsule));
    if (record == nullptr) throw_python_error();
    return record->function(CallArguments{{args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf))}, kwnames});
  });
}

template <class F>
void destroy_native_callable(PyObject* capsule) noexcept {
  // The capsule dies attached (a drop on an unattached thread is deferred),
  // so the captures may release Python references here.
  delete static_cast<NativeCallableRecord<F>*>(PyCapsule_GetPointer(capsule, native_callable_capsule));
}

}  // namespace detail

// `name` must outlive the callable (a string literal). Throws PythonError.
template <class F>
Object make_native_callable(const char* name, F function) {
  using Record = detail::NativeCallableRecord<F>;
  auto record = std::make_unique<Record>(Record{std::move(function), {}});
  record->def = PyMethodDef{name,
                            reinterpret_cast<PyCFunction>(
                                reinterpret_cast<void (*)()>(detail::call_native_callable<F>)),
                            METH_FASTCALL | METH_KEYWORDS, ""};
  Object capsule =
      check(PyCapsule_New(record.get(), detail::native_callable_capsule, detail::destroy_native_callable<F>));
  Record* owned = record.release();  // the capsule owns it now
  return check(PyCFunction_NewEx(&owned->def, capsule.get(), nullptr));
}

}  // namespace velmora::py
