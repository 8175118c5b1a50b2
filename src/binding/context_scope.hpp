// Running code in a contextvars context of its own.
#pragma once

#include <Python.h>

#include "binding/object.hpp"

namespace velmora::py {

// Makes `context` the calling (attached) thread's current context for the
// guard's lifetime and restores the previous one after, as
// contextvars.Context.run does. A native job body that attaches with this
// thread's state meanwhile, even after a ReleaseInterpreter, runs in it too.
// Throws PythonError when `context` is entered already (on any thread).
class ContextScope {
 public:
  explicit ContextScope(Object context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Object context_;
};

// A new empty context: what a pool thread's first job starts with.
Object new_empty_context();

}  // namespace velmora::py
