// The one failure mechanism of velmora's native code.
//
// `panic(message)` reports "thread '<name>' panicked: <message>" on standard
// error once, at the point of failure, then throws `Panic`. Every boundary
// that stops failures (task jobs, task bodies, coroutine steps, Python entry
// points) classifies what it caught with classify_current_exception and maps
// the kinds: the binding layer turns a panic that reaches a Python entry
// point into `PanicException`, a task body into its task's `PanicInTask`.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace velmora::core {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the report to standard error and throws Panic(message).
[[noreturn]] void panic(std::string message);

// Writes the report alone (used when a foreign C++ exception is contained).
void report_panic(const std::string& message) noexcept;

// A failure that a boundary caught, classified for the boundary to map.
struct Failure {
  enum class Kind : std::uint8_t {
    panic,          // reported on standard error by the time it is classified
    out_of_memory,  // std::bad_alloc or std::length_error: not a panic, not reported
  };
  Kind kind;
  // The panic's text, what() of an allocation failure, or the boundary's
  // default text when the exception carried none. Empty only when no memory
  // was left to copy it.
  std::string message;
};

// The one classifier of the exception being handled, for every boundary
// (call it only inside a catch block, after the boundary's own handler for
// a Python error, if it has one):
//   Panic                               -> panic, its text (reported when raised)
//   std::bad_alloc, std::length_error   -> out_of_memory: the interpreter's MemoryError
//                                          where Python sees it, a report where not
//   abi::__forced_unwind                -> rethrown: thread cancellation unwinds to the
//                                          thread's start and no boundary stops it (a
//                                          noexcept boundary ends the process instead)
//   any other std::exception            -> panic, what(), reported here
//   anything else                       -> panic, `default_message`, reported here
// Throws nothing but the forced unwind.
Failure classify_current_exception(std::string_view default_message);

// The core's panic boundary: runs `body`; a failure that escapes it stops
// here, reported (a panic was reported when raised), and false is returned.
template <class Body>
bool contain_panic(Body&& body) {
  try {
    static_cast<Body&&>(body)();
    return true;
  } catch (...) {
    const Failure failure = classify_current_exception("unknown C++ exception");
    if (failure.kind == Failure::Kind::out_of_memory) report_panic(failure.message);
    return false;
  }
}

// Name used in panic reports: the full name the thread was started with
// (OsThread), else the operating-system thread name, else "<unnamed>".
std::string current_thread_name();

}  // namespace velmora::core
