// The one failure mechanism of velmora's native code.
//
// `panic(message)` reports "thread '<name>' panicked: <message>" on standard
// error once, at the point of failure, then throws `Panic`. Task jobs catch it
// (and every other C++ exception) at their boundary; the binding layer turns
// one that reaches a Python entry point into `PanicException`.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>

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

// What the exception being handled says: its what(), or a fixed text for one
// that is not a std::exception. Call only inside a catch block.
std::string describe_current_exception();

// The panic boundary: runs `body`; a Panic (already reported) or any other
// exception (reported here, with its what()) stops here. Returns false when
// one did. Thread cancellation is never swallowed.
template <class Body>
bool contain_panic(Body&& body) {
  try {
    static_cast<Body&&>(body)();
    return true;
  } catch (const Panic&) {
    return false;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    report_panic(describe_current_exception());
    return false;
  }
}

// Name used in panic reports: the name given by set_current_thread_name, else
// the operating-system thread name, else "<unnamed>".
void set_current_thread_name(std::string name);
std::string current_thread_name();

}  // namespace velmora::core
