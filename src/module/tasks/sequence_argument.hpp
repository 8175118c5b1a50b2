// Iterating a sequence argument the way both batch spawns accept one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "binding/error.hpp"
#include "binding/iterate.hpp"

namespace velmora::module {

// TypeError "'{type}' object is not an instance of '{expected}'" ({type} the
// qualified name of obj's type; "'None' is not an instance of ..." for None).
[[noreturn]] void raise_not_an_instance(py::Handle obj, std::string_view expected);

// Refuses a str (TypeError: text is never split into items) and an object
// that fails PySequence_Check (TypeError "'{type}' object is not an instance
// of 'Sequence'"). Throws PythonError without a note.
void refuse_str_or_non_sequence(py::Handle candidate);

// len() as a capacity hint for a container about to be filled by iterating
// `sequence`: 0 when it fails (the error is cleared). Only a list or tuple
// knows its true length; any other object's __len__ may say anything, so its
// answer is capped and the container grows past the cap as items arrive.
std::size_t length_hint(py::Handle sequence) noexcept;

// Calls `each(py::Handle item)` for every item of an accepted sequence, in
// iteration order; an error of the iteration itself propagates.
template <class Each>
void for_each_item(py::Handle sequence, Each&& each) {
  refuse_str_or_non_sequence(sequence);
  py::for_each_in(sequence, [&](py::Object item) { each(item.handle()); });
}

// Runs `convert()`; a Python error it raises gains the note
// "while processing '{parameter}'" on its way out.
template <class Convert>
auto with_parameter_note(std::string_view parameter, Convert&& convert) {
  try {
    return convert();
  } catch (const py::PythonError&) {
    py::add_note_to_pending("while processing '" + std::string(parameter) + "'");
    throw;
  }
}

}  // namespace velmora::module
