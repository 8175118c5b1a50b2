// Template wrappers that turn plain C++ bodies into C API entry points, all
// through the entry protocol (entry.hpp). A body returns an Object or throws.
//
//   Module functions
//     Object body();                            -> noargs_function<body>
//     Object body(Handle a, Handle b);          -> fastcall_function<signature, body>
//     Object body(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
//                                               -> vectorcall_function<body> (parses its own arguments)
//   Methods (State = the class's native state)
//     Object body(Instance<State>& self);                 -> noargs_method<body, Borrow::...>
//     Object body(Instance<State>& self, Handle a, ...);  -> fastcall_method<signature, body, Borrow::...>
//   Slots
//     Object body(Instance<State>& self);       -> unary_slot<body, Borrow::...>   (iter, next, await)
//     Object body(PyTypeObject* type, Handle a, ...);  -> new_slot<signature, body>
//
// Order inside a method: deferred releases, argument parsing, the thread
// check (thread-bound classes), the borrow, then the body.
#pragma once

#include <tuple>

#include "binding/arguments.hpp"
#include "binding/entry.hpp"
#include "binding/instance.hpp"

namespace velmora::py {

namespace detail {
template <class F>
struct MethodTraits;
template <class S, class... A>
struct MethodTraits<Object (*)(Instance<S>&, A...)> {
  using State = S;
};
template <auto Body>
using StateOf = typename MethodTraits<decltype(Body)>::State;
}  // namespace detail

template <auto Body>
PyObject* noargs_function(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return guarded([] { return Body(); });
}

template <const auto& Sig, auto Body>
PyObject* fastcall_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return guarded([&] { return std::apply(Body, parse_fastcall(Sig, args, nargs, kwnames)); });
}

template <auto Body>
PyObject* vectorcall_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  return guarded([&] { return Body(args, nargsf, kwnames); });
}

template <auto Body, Borrow Kind>
PyObject* noargs_method(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&] {
    BorrowedSelf<detail::StateOf<Body>> borrowed(self, Kind);
    return Body(*borrowed);
  });
}

template <const auto& Sig, auto Body, Borrow Kind>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    auto parsed = parse_fastcall(Sig, args, nargs, kwnames);
    BorrowedSelf<detail::StateOf<Body>> borrowed(self, Kind);
    return std::apply([&](auto... arg) { return Body(*borrowed, arg...); }, parsed);
  });
}

template <auto Body, Borrow Kind>
PyObject* unary_slot(PyObject* self) noexcept {
  return guarded([&] {
    BorrowedSelf<detail::StateOf<Body>> borrowed(self, Kind);
    return Body(*borrowed);
  });
}

template <const auto& Sig, auto Body>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    return std::apply([&](auto... arg) { return Body(type, arg...); }, parse_tuple_dict(Sig, args, kwargs));
  });
}

// Method-table entries. `doc` starts with the text-signature line
// ("name($self, cb)\n--\n\n"), followed by the docstring proper if any.
template <auto Body>
constexpr PyMethodDef noargs_function_def(const char* name, const char* doc) {
  return {name, noargs_function<Body>, METH_NOARGS, doc};
}
template <const auto& Sig, auto Body>
PyMethodDef fastcall_function_def(const char* doc) {
  return {Sig.function.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_function<Sig, Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Body>
PyMethodDef vectorcall_function_def(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vectorcall_function<Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Body, Borrow Kind>
constexpr PyMethodDef noargs_method_def(const char* name, const char* doc) {
  return {name, noargs_method<Body, Kind>, METH_NOARGS, doc};
}
template <const auto& Sig, auto Body, Borrow Kind>
PyMethodDef fastcall_method_def(const char* doc) {
  return {Sig.function.data(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_method<Sig, Body, Kind>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace velmora::py
