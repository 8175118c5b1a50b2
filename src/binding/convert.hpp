// Argument conversions. Each converts one parsed argument for the body; on
// failure the exception keeps its own type and message and gains the note
// "while processing '{parameter}'", then PythonError is thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "binding/object.hpp"

namespace velmora::py {

// int or any object with __index__; the interpreter's own TypeError for
// other types and OverflowError for negative or too large values.
std::uint64_t to_u64(Handle arg, std::string_view parameter);

// The exact type or a subclass; otherwise TypeError
// "'{type}' object is not an instance of '{expected}'" ({type} = the
// argument type's qualified name), or "'None' is not an instance of
// '{expected}'" for None. Returns the argument itself.
Handle expect_str(Handle arg, std::string_view parameter);
Handle expect_tuple(Handle arg, std::string_view parameter);
Handle expect_dict(Handle arg, std::string_view parameter);
Handle expect_instance(Handle arg, PyTypeObject* type, std::string_view parameter);

// The UTF-8 text of a str object.
std::string utf8_of(Handle text);

// Native values to Python.
Object from_u64(std::uint64_t value);
Object from_utf8(std::string_view text);

}  // namespace velmora::py
