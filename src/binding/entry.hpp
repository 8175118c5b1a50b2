// The entry protocol: the one noexcept boundary of every Python-callable
// entry point (module functions, methods, type slots, native callables).
//
// A body is plain C++ that returns an owning Object or throws. PythonError
// lets the pending Python exception propagate; anything else is classified
// by core::classify_current_exception: a panic becomes PanicException(its
// text), memory exhaustion the interpreter's MemoryError.
// A body on a hot path may instead return an empty Object with the Python
// exception already set (as the C API does), which costs no C++ throw.
// Deferred releases are drained before the body runs.
#pragma once

#include <exception>
#include <utility>

#include "binding/error.hpp"
#include "binding/panic_exception.hpp"
#include "core/panic.hpp"

namespace velmora::py {

namespace detail {
// Converts the exception being handled (inside a catch block) into the
// pending Python exception. Never throws; aborts if conversion fails.
void set_pending_from_current_exception() noexcept;
}  // namespace detail

// Runs `body` inside the boundary. Returns a new reference, or NULL with an
// exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    release_deferred();
    Object result = std::forward<Body>(body)();
    return result.leak();
  } catch (...) {
    detail::set_pending_from_current_exception();
    return nullptr;
  }
}

}  // namespace velmora::py
