// Object handles: `Handle` borrows, `Object` owns one strong reference.
//
// An owner is made only explicitly: `Object::steal` takes over a reference the
// caller already owns (a C API "new reference"), `Object::borrow` takes a new
// one. Moving an `Object` leaves the source empty.
//
// Releasing needs the interpreter. An `Object` dropped on a thread that is not
// attached (a pool thread after it detached, or one that never attached) does
// not touch the reference count: the pointer goes to the process-wide
// deferred-release pool, which the next thread that enters the binding layer or
// attaches empties (`release_deferred`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// CMakeLists.txt defines both for a debug interpreter; Py_REF_DEBUG is what the
// headers derive from Py_DEBUG to count every reference change.
#if defined(VELMORA_DEBUG_INTERPRETER) && !defined(Py_REF_DEBUG)
#error "building for a debug interpreter without Py_DEBUG: its reference totals and debug checks would not see this module"
#endif

#include <utility>

namespace velmora::py {

// A borrowed reference; valid only while someone else owns the object.
class Handle {
 public:
  Handle() = default;
  Handle(PyObject* ptr) noexcept : ptr_(ptr) {}  // NOLINT: implicit on purpose

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  bool is_none() const noexcept { return ptr_ == Py_None; }
  // Absent or None: how optional parameters arrive.
  bool is_absent_or_none() const noexcept { return ptr_ == nullptr || ptr_ == Py_None; }

 private:
  PyObject* ptr_ = nullptr;
};

class Object {
 public:
  Object() = default;
  static Object steal(PyObject* ptr) noexcept { return Object(ptr); }
  static Object borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return Object(ptr);
  }
  static Object borrow(Handle h) noexcept { return borrow(h.get()); }

  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object&& other) noexcept {
    Object old(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
    return *this;
  }
  Object(const Object&) = delete;  // copying needs the interpreter: use `share`
  Object& operator=(const Object&) = delete;
  ~Object() { reset(); }

  // A second owner; the calling thread must be attached.
  Object share() const noexcept { return borrow(ptr_); }
  PyObject* get() const noexcept { return ptr_; }
  Handle handle() const noexcept { return Handle(ptr_); }
  operator Handle() const noexcept { return Handle(ptr_); }  // NOLINT
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Gives the reference to the caller (a C API "return a new reference").
  PyObject* leak() noexcept { return std::exchange(ptr_, nullptr); }
  // Drops the reference now, or defers it when the thread is not attached.
  void reset() noexcept;

 private:
  explicit Object(PyObject* ptr) noexcept : ptr_(ptr) {}
  PyObject* ptr_ = nullptr;
};

// Releases everything deferred so far. The calling thread must be attached.
// Every entry point and every attachment calls it first.
void release_deferred() noexcept;

// Common results.
inline Object none() noexcept { return Object::borrow(Py_None); }
inline Object boolean(bool value) noexcept { return Object::borrow(value ? Py_True : Py_False); }

}  // namespace velmora::py
