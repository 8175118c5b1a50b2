/*
 * Fills one borrowed slot per parameter from a call's arguments, or throws a TypeError that names
 * the callable. Both parse functions take the same path: positional values are copied in first,
 * keywords then fill slots by name, and the counts are checked last. The slots are the only state
 * these steps share, and a null slot means "not given", so they must arrive all null.
 * forward_arguments instead repacks the tail of a fast call into a new tuple and dict.
 */
#include "binding/arguments.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/error.hpp"

namespace velmora::py {
namespace {

std::string callable_name(const SignatureView& sig) {
  std::string name;
  if (!sig.class_name.empty()) {
    name += sig.class_name;
    name += '.';
  }
  name += sig.function;
  name += "()";
  return name;
}

[[noreturn]] void argument_error(const SignatureView& sig, std::string_view detail) {
  raise(PyExc_TypeError, callable_name(sig) + " " + std::string(detail));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's list wording.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      if (i + 1 == names.size()) out += " and";
      out += " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Positional arguments are already in `out`; places one keyword argument.
void place_keyword(const SignatureView& sig, PyObject* keyword, PyObject* value, std::span<Handle> out) {
  for (std::size_t i = 0; i < sig.parameters.size(); ++i) {
    const std::string_view param = sig.parameters[i];
    if (PyUnicode_EqualToUTF8AndSize(keyword, param.data(), static_cast<Py_ssize_t>(param.size())) != 1) continue;
    // A filled slot was already given by position or by an earlier keyword: with parameters (a,
    // b), f(1, a=2) stops here.
    if (out[i]) argument_error(sig, "got multiple values for argument '" + std::string(param) + "'");
    out[i] = value;
    return;
  }
  argument_error(sig, "got an unexpected keyword argument '" + utf8_of(keyword) + "'");
}

void place_positional(const SignatureView& sig, PyObject* const* args, std::size_t nargs, std::span<Handle> out) {
  const std::size_t max = sig.parameters.size();
  // Surplus positional values are skipped without an error, which keeps the writes inside the
  // slots; check_counts reports them from nargs once the keywords have been placed.
  for (std::size_t i = 0; i < nargs && i < max; ++i) out[i] = args[i];
}

// After the keywords: the positional count, then the missing required ones.
void check_counts(const SignatureView& sig, std::size_t nargs, std::span<Handle> out) {
  const std::size_t max = sig.parameters.size();
  if (nargs > max) {
    std::string detail = "takes ";
    if (sig.required == max) {
      detail += std::to_string(max);
    } else {
      detail += "from " + std::to_string(sig.required) + " to " + std::to_string(max);
    }
    detail += " positional argument";
    // Singular only for a fixed count of one: "takes 1 positional argument", but "takes from 0 to
    // 1 positional arguments".
    if (max != 1 || sig.required != max) detail += "s";
    detail += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    argument_error(sig, detail);
  }
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(sig.parameters[i]);
  }
  if (missing.empty()) return;
  argument_error(sig, "missing " + std::to_string(missing.size()) + " required positional argument" +
                          (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

void parse_fastcall(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    std::span<Handle> out) {
  // A vectorcall count may carry a flag in its top bit, so it has to be masked before it can index
  // args.
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  place_positional(sig, args, nargs, out);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in args: with nargs 2, the first keyword's value
      // is args[2].
      place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], out);
    }
  }
  check_counts(sig, nargs, out);
}

void parse_tuple_dict(const SignatureView& sig, PyObject* args, PyObject* kwargs, std::span<Handle> out) {
  const auto nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  place_positional(sig, reinterpret_cast<PyTupleObject*>(args)->ob_item, nargs, out);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
  }
  check_counts(sig, nargs, out);
}

ForwardedArguments forward_arguments(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Py_ssize_t taken) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  ForwardedArguments forwarded;
  // When the call has fewer than `taken` positional arguments, the size is clamped to 0 and the
  // loop copies nothing.
  forwarded.args = check(PyTuple_New(std::max<Py_ssize_t>(nargs - taken, 0)));
  for (Py_ssize_t i = taken; i < nargs; ++i) {
    // PyTuple_SET_ITEM steals a reference and args are only borrowed, hence the new one. With
    // taken 1, args[1] lands in slot 0.
    PyTuple_SET_ITEM(forwarded.args.get(), i - taken, Py_NewRef(args[i]));
  }
  const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nkeywords == 0) return forwarded;
  forwarded.kwargs = check(PyDict_New());
  for (Py_ssize_t i = 0; i < nkeywords; ++i) {
    check(PyDict_SetItem(forwarded.kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
  }
  return forwarded;
}

}  // namespace velmora::py
