// Awaiting a task handle from trio (and from anyio on its trio backend).
#pragma once

#include "binding/object.hpp"

namespace velmora::module {

// When the calling thread runs inside a trio task: the iterator of an await
// that suspends the task until the handle's (incomplete) task completes and
// then gives its value or raises its error. Otherwise an empty Object, having
// imported nothing: trio is looked up only once the program has imported it.
py::Object await_from_trio(py::Handle handle);

}  // namespace velmora::module
