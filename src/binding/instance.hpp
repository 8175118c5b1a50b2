// The object record of the module's classes, and creating/destroying one.
//
// Layout after the object header: the class's native `State`, the borrow
// flag, then (thread-bound classes only) the creating thread, then
// (weak-referenceable classes only) the weak-reference list.
//
// A State opts into the optional parts with static members:
//   static constexpr std::string_view unsendable_name = "velmora_sys::PyX";  // thread-bound
//   static constexpr bool weak_referenceable = true;
// and into garbage collection with two members, called attached by the
// collector: `int traverse(visitproc, void*)` visits every Python reference
// the State owns (and only those: a visit stands for one strong reference),
// `void clear()` drops the ones that can form cycles and leaves the State
// usable.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/borrow.hpp"
#include "binding/error.hpp"
#include "binding/thread_owner.hpp"

namespace velmora::py {

template <class S>
concept ThreadBoundState = requires {
  { S::unsendable_name } -> std::convertible_to<std::string_view>;
};
template <class S>
concept WeakReferenceableState = requires { requires S::weak_referenceable; };
template <class S>
concept CollectableState = requires(S& state, visitproc visit, void* arg) {
  { state.traverse(visit, arg) } -> std::same_as<int>;
  state.clear();
};

namespace detail {
struct NoField {};
}  // namespace detail

template <class State>
struct Instance {
  PyObject ob_base;
  alignas(State) unsigned char storage[sizeof(State)];
  BorrowFlag borrow_flag;
  [[no_unique_address]] std::conditional_t<ThreadBoundState<State>, ThreadOwner, detail::NoField> owner;
  [[no_unique_address]] std::conditional_t<WeakReferenceableState<State>, PyObject*, detail::NoField> weakrefs;

  State& state() noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }
  Handle object() noexcept { return Handle(&ob_base); }

  static Instance& from(PyObject* obj) noexcept { return *reinterpret_cast<Instance*>(obj); }
};

// Allocates an instance of `type` (whose instances are Instance<State>) and
// constructs its State from `args`. If allocation fails, nothing of `args`
// has been consumed and PythonError is thrown.
template <class State, class... Args>
Object create_instance(PyTypeObject* type, Args&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Object obj = check(alloc(type, 0));
  // The allocator tracks a collectable object at once: untracked until its
  // State exists, the collector never traverses unbuilt storage.
  if constexpr (CollectableState<State>) PyObject_GC_UnTrack(obj.get());
  auto& self = Instance<State>::from(obj.get());
  bool owner_built = false;
  try {
    if constexpr (ThreadBoundState<State>) {
      new (&self.owner) ThreadOwner();
      owner_built = true;
    }
    new (self.storage) State(std::forward<Args>(args)...);
  } catch (...) {
    // The dealloc slot must not destroy a State that was never built.
    if constexpr (ThreadBoundState<State>) {
      if (owner_built) self.owner.~ThreadOwner();
    }
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(obj.leak());
    Py_DECREF(type);
    throw;
  }
  new (&self.borrow_flag) BorrowFlag();
  if constexpr (WeakReferenceableState<State>) self.weakrefs = nullptr;
  if constexpr (CollectableState<State>) PyObject_GC_Track(obj.get());
  return obj;
}

// The dealloc slot. A thread-bound instance dropped on a foreign thread
// while its owner still runs abandons its State (nothing of it may be touched
// there: it is never destroyed) and reports the unraisable RuntimeError. Once
// the owner has ended, nothing can be using the State on its behalf any more,
// so it is destroyed wherever the object dies. The object memory is freed
// either way.
template <class State>
void dealloc_instance(PyObject* obj) noexcept {
  auto& self = Instance<State>::from(obj);
  PyTypeObject* type = Py_TYPE(obj);
  if constexpr (CollectableState<State>) PyObject_GC_UnTrack(obj);
  if constexpr (WeakReferenceableState<State>) {
    if (self.weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  }
  bool destroy_state = true;
  if constexpr (ThreadBoundState<State>) {
    if (!self.owner.is_current() && !self.owner.owner_ended()) {
      ThreadOwner::report_foreign_drop(State::unsendable_name);
      ThreadOwner::keep_abandoned(self.storage, sizeof(State));
      destroy_state = false;
    }
  }
  if (destroy_state) self.state().~State();
  if constexpr (ThreadBoundState<State>) self.owner.~ThreadOwner();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(obj);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The traverse and clear slots of a collectable class. Instances of heap
// types own a reference to their type, which the traversal visits too.
template <class State>
int traverse_instance(PyObject* obj, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(obj));
  return Instance<State>::from(obj).state().traverse(visit, arg);
}
template <class State>
int clear_instance(PyObject* obj) noexcept {
  Instance<State>::from(obj).state().clear();
  return 0;
}

// The object's native state, checked: thread binding first, then a borrow of
// `kind` held for the guard's scope.
template <class State>
class BorrowedSelf {
 public:
  BorrowedSelf(PyObject* obj, Borrow kind) : self_(check_thread(Instance<State>::from(obj))), guard_(self_.borrow_flag, kind) {}
  Instance<State>& operator*() const noexcept { return self_; }

 private:
  static Instance<State>& check_thread(Instance<State>& self) {
    if constexpr (ThreadBoundState<State>) self.owner.check(State::unsendable_name);
    return self;
  }
  Instance<State>& self_;
  BorrowGuard guard_;
};

}  // namespace velmora::py
