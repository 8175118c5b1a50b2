/*
 * Turns Python payload arguments into byte spans that can be read later without the interpreter.
 * convert_payloads checks the outer sequence, reserves room and hands each item to append_payload,
 * which either keeps a bytes object or copies the contents. Both routes add one entry to views_,
 * so indexes follow input order.
 */
#include "module/tasks/payload_conversion.hpp"

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "module/tasks/sequence_argument.hpp"

namespace velmora::module {
namespace {

constexpr std::uint64_t kDefaultRounds = 100;

// The macros check no type, so callers must already know this is a bytes object.
std::span<const std::byte> bytes_view(PyObject* bytes) noexcept {
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes)), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

std::vector<std::byte> copy_of(std::span<const std::byte> contents) { return {contents.begin(), contents.end()}; }

// One item of `payloads`: bytes, bytearray, or a sequence of integers 0..255.
void append_payload(PayloadArray& out, py::Handle item) {
  PyObject* obj = item.get();
  if (PyBytes_Check(obj)) return out.append_kept(item);
  if (PyByteArray_Check(obj)) {
    return out.append_copy(copy_of({reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(obj)),
                                    static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))}));
  }
  refuse_str_or_non_sequence(item);
  std::vector<std::byte> converted;
  converted.reserve(length_hint(item));
  for_each_item(item, [&](py::Handle element) {
    long value = PyLong_AsLong(element.get());
    // PyLong_AsLong returns -1 both on failure and for a real -1; only the pending error tells
    // them apart. A real -1 goes on to the range check.
    if (value == -1 && PyErr_Occurred()) py::throw_python_error();
    if (value < 0 || value > 255) py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    converted.push_back(static_cast<std::byte>(value));
  });
  out.append_copy(std::move(converted));
}

}  // namespace

PayloadArray::PayloadArray() : kept_(py::check(PyList_New(0))) {}

void PayloadArray::append_kept(py::Handle bytes) {
  // The list takes its reference before the view is added, so a failure in between leaves no view
  // of an unowned buffer.
  py::check(PyList_Append(kept_.get(), bytes.get()));
  views_.push_back(bytes_view(bytes.get()));
}

void PayloadArray::append_copy(std::vector<std::byte> contents) {
  owned_.push_back(std::move(contents));
  // The view must come from the stored vector, as `contents` has been moved from.
  views_.push_back(owned_.back());
}

std::span<const std::byte> expect_bytes(py::Handle payload, std::string_view parameter) {
  return bytes_view(py::expect_instance(payload, &PyBytes_Type, parameter).get());
}

// An explicit 0 is kept; only an absent argument selects the default.
std::uint64_t rounds_or_default(py::Handle rounds) { return rounds ? py::to_u64(rounds, "rounds") : kDefaultRounds; }

PayloadArray convert_payloads(py::Handle payloads) {
  return with_parameter_note("payloads", [&] {
    refuse_str_or_non_sequence(payloads);
    PayloadArray out;
    out.reserve(length_hint(payloads));
    for_each_item(payloads, [&](py::Handle item) { append_payload(out, item); });
    return out;
  });
}

}  // namespace velmora::module
