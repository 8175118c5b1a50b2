// The module's six public classes: each owner defines the accessor of its heap type
// beside the class. `ready()` creates the type for the exec step (a failure is
// a Python error); `get()` is for code that makes objects (a failure panics).
#pragma once

#include "binding/heap_type.hpp"

namespace velmora::module {

py::HeapTypeBase& cancellation_token_class();
py::HeapTypeBase& registered_worker_class();
py::HeapTypeBase& native_task_class();
py::HeapTypeBase& callable_task_class();
py::HeapTypeBase& batch_native_task_class();
py::HeapTypeBase& batch_callable_task_class();
// Private: added to the module without being listed in __all__.
py::HeapTypeBase& completion_watch_class();
py::HeapTypeBase& executor_calls_class();

}  // namespace velmora::module
