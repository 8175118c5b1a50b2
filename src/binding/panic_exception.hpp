// PanicException: how a native panic reaches Python code.
#pragma once

#include <string_view>

#include "binding/object.hpp"

namespace velmora::py {

// The type, created on first use and kept for the life of the process. It
// derives directly from BaseException. Throws PythonError if the type cannot
// be created.
PyObject* panic_exception_type();

// Sets PanicException(message) as the pending exception. If that itself
// fails, the process is aborted with "uncaught panic at ffi boundary": there
// is no sound way to report a failure of the failure path.
void set_panic_exception(std::string_view message) noexcept;

// Text used when a panic carries none.
inline constexpr std::string_view kDefaultPanicMessage = "native code panicked without a message";

}  // namespace velmora::py
