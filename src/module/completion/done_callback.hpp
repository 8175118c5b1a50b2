// DoneCallbackAdapter: how a completion callback is called. Holds the user's
// callable and the task handle (so a handle with pending callbacks stays
// alive until its task completes); accepts and ignores any arguments.
//
// It calls cb(); if that raises a TypeError whose text mentions a "missing"
// "required positional argument", it calls cb(handle) instead, so both the
// cb() and the asyncio-style cb(task) forms work.
//
// Errors of completion callbacks, on handles and of coroutines alike, are
// exceptions nobody can catch: they go to sys.unraisablehook (whose default
// prints the traceback on standard error) and the caller goes on. No error is
// obeyed: neither SystemExit nor KeyboardInterrupt ends the process or marks
// an interrupt as unhandled.
#pragma once

#include "binding/object.hpp"

namespace velmora::module {

// Never raises: the adapter reports what the callback raised itself (when
// the retry fails too, the first error becomes the second one's context and
// is named in the report).
py::Object make_done_callback_adapter(py::Object cb, py::Object handle);

// Reports the pending exception, raised by calling `callback`, through
// sys.unraisablehook and clears it. `kind` names the callback in the report
// ("done callback", "coroutine done callback"). Attached only.
void report_callback_error(const char* kind, py::Handle callback) noexcept;

}  // namespace velmora::module
