#include "binding/context_scope.hpp"

#include "binding/error.hpp"

namespace velmora::py {

ContextScope::ContextScope(Object context) : context_(std::move(context)) {
  if (PyContext_Enter(context_.get()) < 0) throw_python_error();
}

ContextScope::~ContextScope() {
  // Fails only when the context is not the current one, which the scope's
  // nesting rules out; an error then is reported, never thrown.
  if (PyContext_Exit(context_.get()) < 0) PyErr_WriteUnraisable(context_.get());
}

Object new_empty_context() { return check(PyContext_New()); }

}  // namespace velmora::py
