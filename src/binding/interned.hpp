// Interned attribute names, created once and kept for the life of the process.
#pragma once

#include "binding/object.hpp"
#include "binding/once_object.hpp"

namespace velmora::py {

// A name interned on first use. Declare one per name at namespace scope;
// get() returns a borrowed pointer (the cache owns the string for ever).
class InternedName {
 public:
  explicit InternedName(const char* text) noexcept : text_(text) {}
  PyObject* get();

 private:
  const char* text_;
  OnceObject cache_;
};

namespace interned {

PyObject* all();                // "__all__"
PyObject* name();               // "__name__"
PyObject* add_note();           // "add_note"
// The future protocol, which the await bridges and the coroutine driver share.
PyObject* dunder_await();       // "__await__"
PyObject* add_done_callback();  // "add_done_callback"
PyObject* result();             // "result"

}  // namespace interned
}  // namespace velmora::py
