// DoneCallbackAdapter: how a completion callback is called. Holds the user's
// callable and the task handle (so a handle with pending callbacks stays
// alive until its task completes); accepts and ignores any arguments.
//
// It calls cb(); if that raises a TypeError whose text mentions a "missing"
// "required positional argument", it calls cb(handle) instead, so both the
// cb() and the asyncio-style cb(task) forms work.
#pragma once

#include "binding/object.hpp"

namespace velmora::module {

py::Object make_done_callback_adapter(py::Object cb, py::Object handle);

}  // namespace velmora::module
