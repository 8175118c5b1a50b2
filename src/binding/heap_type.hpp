// Heap types built with PyType_FromSpec from a name, slots and a
// method table; created once on first use and kept for the life of the process.
//
// Every class: base object, name "builtins.{Name}", no base-type flag (not
// subclassable), no instance __dict__; the disallow-instantiation flag unless
// the slots give a Py_tp_new; a weak-reference list and garbage-collection
// support only when the State asks for them (instance.hpp).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "binding/instance.hpp"
#include "binding/once_object.hpp"

namespace velmora::py {

class HeapTypeBase {
 public:
  // For the exec step: creates the type if needed; PythonError on failure.
  PyTypeObject* ready();
  // For functions that make objects: creates the type if needed; a failure is
  // the panic "failed to create type object for `{Name}`".
  PyTypeObject* get();
  // The class name without its module, e.g. "CancellationToken".
  const char* short_name() const noexcept;

 protected:
  // The collector's slots of a collectable class; both null otherwise.
  struct CollectorSlots {
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
  };

  HeapTypeBase(const char* qualified_name, const char* doc, std::initializer_list<PyType_Slot> slots,
               int basicsize, void (*dealloc)(PyObject*), Py_ssize_t weaklist_offset, CollectorSlots collector);

 private:
  Object create();

  const char* name_;
  std::vector<PyType_Slot> slots_;  // terminated by {0, nullptr}
  PyMemberDef members_[2];
  int basicsize_;
  unsigned flags_;
  OnceObject cache_;
};

template <class State>
class HeapType : public HeapTypeBase {
 public:
  // `qualified_name` is "builtins.{Name}"; `doc` may be null; `slots` holds
  // the class's own slots (methods, new, iter, ...), without a terminator.
  HeapType(const char* qualified_name, const char* doc, std::initializer_list<PyType_Slot> slots)
      : HeapTypeBase(qualified_name, doc, slots, sizeof(Instance<State>), dealloc_instance<State>,
                     weaklist_offset(), collector_slots()) {}

 private:
  static CollectorSlots collector_slots() {
    if constexpr (CollectableState<State>) {
      return {traverse_instance<State>, clear_instance<State>};
    } else {
      return {};
    }
  }
  static Py_ssize_t weaklist_offset() {
    if constexpr (WeakReferenceableState<State>) {
      return offsetof(Instance<State>, weakrefs);
    } else {
      return 0;
    }
  }
};

}  // namespace velmora::py
