#include "binding/native_callable.hpp"

#include "binding/heap_type.hpp"

namespace velmora::py::detail {
namespace {

// The holder dies attached (a drop on an unattached thread is deferred), so
// the captures may release Python references when it destroys the record.
struct NativeCallableHolder {
  std::unique_ptr<NativeCallableRecord> record;

  int traverse(visitproc visit, void* arg) { return record->traverse(visit, arg); }
  void clear() { record->clear(); }
};

HeapType<NativeCallableHolder> holder_type("builtins.NativeCallable", nullptr, {});

}  // namespace

Object make_native_callable_holder(std::unique_ptr<NativeCallableRecord> record) {
  return create_instance<NativeCallableHolder>(holder_type.get(), std::move(record));
}

PyObject* call_native_callable(PyObject* holder, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guarded([&] {
    NativeCallableRecord& record = *Instance<NativeCallableHolder>::from(holder).state().record;
    return record.call(CallArguments{{args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf))}, kwnames});
  });
}

}  // namespace velmora::py::detail
