/*
 * Keeps a per-thread chain of open watches, linked through outer_, and stores a noticed
 * KeyboardInterrupt in the innermost one until raise_if_caught() turns it back into a thrown
 * error.
 */
#include "binding/interrupt_watch.hpp"

#include "binding/error.hpp"

namespace velmora::py {
namespace {

thread_local InterruptWatch* t_innermost = nullptr;

}  // namespace

InterruptWatch::InterruptWatch() noexcept : outer_(t_innermost) { t_innermost = this; }

// Watches must close in reverse order of opening, otherwise t_innermost could point at a destroyed
// one.
InterruptWatch::~InterruptWatch() { t_innermost = outer_; }

void InterruptWatch::raise_if_caught() {
  if (!caught_) return;
  restore_exception(std::move(caught_));
  throw_python_error();
}

void notice_interrupt(Handle exception) noexcept {
  InterruptWatch* watch = t_innermost;
  if (watch == nullptr || watch->caught_ || !exception) return;
  if (PyErr_GivenExceptionMatches(exception.get(), PyExc_KeyboardInterrupt)) watch->caught_ = Object::borrow(exception);
}

}  // namespace velmora::py
