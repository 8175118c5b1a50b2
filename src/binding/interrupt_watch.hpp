// Interrupts met while a Python thread runs queued jobs by hand.
//
// The interpreter runs signal handlers on the main thread wherever it checks
// for them, also inside a job that a registered thread runs by hand. The
// KeyboardInterrupt that Ctrl-C raises there ends the job's Python code and
// is captured as the job's outcome (a task's error, a coroutine's ending, a
// callback's report), so the call that ran the job would return as if nothing
// had happened. While an InterruptWatch is open on the thread, the places that
// capture an exception as an outcome also hand a KeyboardInterrupt to it, and
// the call raises it to its caller once the job has ended.
#pragma once

#include "binding/object.hpp"

namespace velmora::py {

class InterruptWatch {
 public:
  // Opens on the calling thread (attached); watches nest, the innermost one
  // receives what is noticed.
  InterruptWatch() noexcept;
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool caught() const noexcept { return static_cast<bool>(caught_); }
  // Sets the first interrupt noticed as the pending exception and throws
  // PythonError; returns when there was none.
  void raise_if_caught();

 private:
  friend void notice_interrupt(Handle exception) noexcept;
  InterruptWatch* outer_;
  Object caught_;
};

// Called where a job captures an exception as an outcome: a KeyboardInterrupt
// (subclasses included) is kept by the innermost open watch of this thread,
// if any, unless it already holds one. Attached only.
void notice_interrupt(Handle exception) noexcept;

}  // namespace velmora::py
