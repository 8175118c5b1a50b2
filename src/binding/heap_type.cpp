/*
 * Collects a type's slots and flags at construction, without calling Python, and builds the type
 * on first request. Both accessors share one cached type and differ only in how a failure
 * surfaces: PythonError or a panic. The slot table can point into the object's own member array,
 * so the object must stay at its address.
 */
#include "binding/heap_type.hpp"

#include <cstring>

#include "binding/error.hpp"
#include "core/panic.hpp"

namespace velmora::py {

HeapTypeBase::HeapTypeBase(const char* qualified_name, const char* doc, std::initializer_list<PyType_Slot> slots,
                           int basicsize, void (*dealloc)(PyObject*), Py_ssize_t weaklist_offset,
                           CollectorSlots collector)
    : name_(qualified_name), slots_(slots), members_{}, basicsize_(basicsize), flags_(Py_TPFLAGS_DEFAULT) {
  bool has_new = false;
  for (const PyType_Slot& slot : slots) has_new = has_new || slot.slot == Py_tp_new;
  // Otherwise the type would inherit object's constructor, and Python code could make instances
  // whose State was never built.
  if (!has_new) flags_ |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (collector.traverse != nullptr) {
    flags_ |= Py_TPFLAGS_HAVE_GC;
    slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(collector.traverse)});
    slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(collector.clear)});
  }
  if (doc != nullptr) slots_.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (weaklist_offset != 0) {
    // PyType_FromSpec reads the weak-reference list's offset from this specially named member; the
    // zeroed second entry ends the array.
    members_[0] = PyMemberDef{"__weaklistoffset__", Py_T_PYSSIZET, weaklist_offset, Py_READONLY, nullptr};
    slots_.push_back({Py_tp_members, members_});
  }
  // Must stay last: slots after the terminator are ignored.
  slots_.push_back({0, nullptr});
}

Object HeapTypeBase::create() {
  PyType_Spec spec{name_, basicsize_, 0, flags_, slots_.data()};
  return check(PyType_FromSpec(&spec));
}

PyTypeObject* HeapTypeBase::ready() {
  return reinterpret_cast<PyTypeObject*>(cache_.get([this] { return create(); }));
}

PyTypeObject* HeapTypeBase::get() {
  try {
    return ready();
  } catch (const PythonError&) {
    PyErr_Clear();
    core::panic(std::string("failed to create type object for `") + short_name() + "`");
  }
}

const char* HeapTypeBase::short_name() const noexcept {
  // "builtins.CancellationToken" gives "CancellationToken"; a name without a dot is returned
  // whole.
  const char* dot = std::strrchr(name_, '.');
  return dot != nullptr ? dot + 1 : name_;
}

}  // namespace velmora::py
