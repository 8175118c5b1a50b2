// The argument parser: a static description per function or method, and
// parsing of fast-call (and tuple + dict) arguments into one slot per
// parameter, with the interpreter's own wording for every error.
//
// Every parameter may be given by position or by keyword. Errors, checked in
// the interpreter's order (keywords first, then the positional count, then
// missing required ones), are TypeErrors naming "{name}()" for a module
// function and "{Class}.{name}()" for a method.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "binding/object.hpp"

namespace velmora::py {

struct SignatureView {
  std::string_view function;
  std::string_view class_name;  // empty for a module function
  std::span<const std::string_view> parameters;
  std::size_t required;  // the first `required` parameters have no default
};

template <std::size_t N>
struct Signature {
  std::string_view function;
  std::string_view class_name;
  std::array<std::string_view, N> parameters;
  std::size_t required;

  constexpr SignatureView view() const noexcept { return {function, class_name, parameters, required}; }
};

// One borrowed slot per parameter; an omitted optional parameter is null.
template <std::size_t N>
using Arguments = std::array<Handle, N>;

// Throws PythonError (TypeError set) on any argument error.
void parse_fastcall(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<Handle> out);
void parse_tuple_dict(const SignatureView& signature, PyObject* args, PyObject* kwargs, std::span<Handle> out);

// The arguments of a fast call past its first `taken` positional ones, packed
// the way fn(*args, **kwargs) receives them: `args` a tuple, `kwargs` a dict,
// or null when the call gave no keywords.
struct ForwardedArguments {
  Object args;
  Object kwargs;
};
ForwardedArguments forward_arguments(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Py_ssize_t taken);

template <std::size_t N>
Arguments<N> parse_fastcall(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Arguments<N> out{};
  parse_fastcall(signature.view(), args, nargs, kwnames, out);
  return out;
}

template <std::size_t N>
Arguments<N> parse_tuple_dict(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
  Arguments<N> out{};
  parse_tuple_dict(signature.view(), args, kwargs, out);
  return out;
}

}  // namespace velmora::py
