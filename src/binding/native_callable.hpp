// Native callables with captured state: Python-callable built-in functions
// whose behaviour is a C++ function object.
//
// One heap record holds the function object (its captures) followed by its
// PyMethodDef; a small holder object (class NativeCallable) owns the record
// and destroys it with itself. The callable is PyCFunction_NewEx(&def, holder):
// every call finds its captures through the holder and runs through the entry
// protocol, so a panic in the body reaches the caller as PanicException.
//
//   struct CompletionSender {
//     Channel::Sender sender;                      // captures
//     Object operator()(CallArguments args);       // the call
//   };
//   Object callable = make_native_callable("CompletionSender", CompletionSender{...});
//
// The holder takes part in garbage collection. Captures that can close a
// reference cycle say so with two members, called attached by the collector:
//   int traverse(visitproc visit, void* arg);  // each owned Python reference once
//   void clear();                              // drop them; later calls must cope
// Other captures are visited as holding nothing.
#pragma once

#include <concepts>
#include <memory>
#include <span>
#include <utility>

#include "binding/entry.hpp"

namespace velmora::py {

struct CallArguments {
  std::span<PyObject* const> positional;
  Handle kwnames;  // tuple of keyword names (their values follow `positional`), or null
};

template <class F>
concept CollectableCaptures = requires(F& captures, visitproc visit, void* arg) {
  { captures.traverse(visit, arg) } -> std::same_as<int>;
  captures.clear();
};

namespace detail {

// The type-erased record a holder owns.
class NativeCallableRecord {
 public:
  virtual ~NativeCallableRecord() = default;
  virtual Object call(CallArguments args) = 0;
  virtual int traverse(visitproc visit, void* arg) = 0;
  virtual void clear() = 0;

  PyMethodDef def{};  // the function object points here: it lives as long as the holder
};

template <class F>
class NativeCallableOf final : public NativeCallableRecord {
 public:
  explicit NativeCallableOf(F function) : function_(std::move(function)) {}

  Object call(CallArguments args) override { return function_(args); }
  int traverse(visitproc visit, void* arg) override {
    if constexpr (CollectableCaptures<F>) {
      return function_.traverse(visit, arg);
    } else {
      return 0;
    }
  }
  void clear() override {
    if constexpr (CollectableCaptures<F>) function_.clear();
  }

 private:
  F function_;
};

// A new holder owning `record`, and the entry function of every native
// callable (its self is the holder). Throw PythonError / panic.
Object make_native_callable_holder(std::unique_ptr<NativeCallableRecord> record);
PyObject* call_native_callable(PyObject* holder, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

}  // namespace detail

// `name` must outlive the callable (a string literal). Throws PythonError.
template <class F>
Object make_native_callable(const char* name, F function) {
  auto record = std::make_unique<detail::NativeCallableOf<F>>(std::move(function));
  PyMethodDef& def = record->def;
  def = PyMethodDef{name,
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detail::call_native_callable)),
                    METH_FASTCALL | METH_KEYWORDS, ""};
  Object holder = detail::make_native_callable_holder(std::move(record));
  return check(PyCFunction_NewEx(&def, holder.get(), nullptr));
}

}  // namespace velmora::py
