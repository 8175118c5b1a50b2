// Template part of task_outcome.hpp.
#pragma once

#include <exception>

#include "core/panic.hpp"

namespace velmora::module {

namespace detail {
// The text of the exception being handled, reporting foreign ones as panics.
std::string current_panic_text(std::string_view default_message) noexcept;
}  // namespace detail

template <class Body>
std::optional<std::string> contain_panic(Body&& body, std::string_view default_message) {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    return detail::current_panic_text(default_message);
  }
}

}  // namespace velmora::module
