/*
 * Writes panic reports to standard error and sorts caught exceptions into the two kinds of
 * Failure. A panic is reported where it is raised, a foreign exception where it is classified, so
 * classifying a Panic adds no second report; allocation failures pass through unreported. Both
 * reporting paths meet in report_panic, which names the calling thread and hands one finished line
 * to the write loop.
 */
#include "core/panic.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/os_thread.hpp"

namespace velmora::core {
namespace {

// One write per report where the system allows, so that concurrent reports
// from several threads do not interleave within a line.
void write_to_stderr(const std::string& text) noexcept {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A short write moves on past what was taken: 10 of 40 bytes written leaves 30 for the next
    // turn. An interrupted call is retried, any other error drops the rest.
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::string current_thread_name() {
  if (const std::string& full = OsThread::current_name(); !full.empty()) return full;
  char os_name[64] = {};
  if (pthread_getname_np(pthread_self(), os_name, sizeof os_name) == 0 && os_name[0] != '\0') return os_name;
  return "<unnamed>";
}

void report_panic(const std::string& message) noexcept {
  try {
    write_to_stderr("thread '" + current_thread_name() + "' panicked: " + message + "\n");
  } catch (...) {
    write_to_stderr("thread panicked (the report could not be built)\n");
  }
}

[[noreturn]] void panic(std::string message) {
  // Reported first because the throw moves the message away.
  report_panic(message);
  throw Panic(std::move(message));
}

namespace {

// The text a failure carries, or `default_message` when it carries none.
std::string text_or(std::string_view text, std::string_view default_message) noexcept {
  try {
    return std::string(text.empty() ? default_message : text);
  } catch (...) {
    return {};
  }
}

Failure reported_panic(std::string_view text, std::string_view default_message) noexcept {
  Failure failure{Failure::Kind::panic, text_or(text, default_message)};
  report_panic(failure.message);
  return failure;
}

}  // namespace

Failure classify_current_exception(std::string_view default_message) {
  try {
    // Rethrows the exception being handled so that the handlers can match its type. The derived
    // types come first: std::exception would otherwise catch Panic and both allocation errors and
    // report them here.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Panic& panic) {
    return {Failure::Kind::panic, text_or(panic.message(), default_message)};
  } catch (const std::bad_alloc& error) {
    return {Failure::Kind::out_of_memory, text_or(error.what(), default_message)};
  } catch (const std::length_error& error) {  // a size beyond what any allocation can hold
    return {Failure::Kind::out_of_memory, text_or(error.what(), default_message)};
  } catch (const std::exception& error) {
    return reported_panic(error.what(), default_message);
  } catch (...) {
    // The empty view makes text_or pick the default.
    return reported_panic({}, default_message);
  }
}

}  // namespace velmora::core
