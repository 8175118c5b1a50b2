// Converting payload arguments into bytes the workers can read without the
// interpreter, on the spawning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "binding/object.hpp"

namespace velmora::module {

// The payloads of a batch in input order, immutable once built and shared
// read-only by the chunk jobs.
//
// A `bytes` item is immutable, so it is not copied: the array keeps the
// object alive (in `kept_`, one Python list) and reads its buffer in place.
// Items whose contents could change later (bytearray, integer sequences) are
// copied into owned buffers. Copying every item would allocate and fault in
// a second buffer as large as the whole input on every batch.
class PayloadArray {
 public:
  PayloadArray();
  void reserve(std::size_t count) { views_.reserve(count); }
  void append_kept(py::Handle bytes);                  // a bytes object (or subclass)
  void append_copy(std::vector<std::byte> contents);  // owned from now on

  std::size_t size() const noexcept { return views_.size(); }
  std::span<const std::byte> operator[](std::size_t i) const noexcept { return views_[i]; }

 private:
  py::Object kept_;  // list of the bytes objects viewed in place; deferred if dropped unattached
  std::vector<std::vector<std::byte>> owned_;  // moving the outer vector keeps each buffer in place
  std::vector<std::span<const std::byte>> views_;
};

// The bytes of a `bytes` object (or subclass); a borrowed view, valid while
// the object lives. TypeError with the parameter's note otherwise.
std::span<const std::byte> expect_bytes(py::Handle payload, std::string_view parameter);

// `rounds`: absent means 100; else an unsigned 64-bit integer.
std::uint64_t rounds_or_default(py::Handle rounds);

// `payloads` of batch_spawn_native_pipeline: a sequence (not a str) whose
// items are bytes, bytearray or sequences of integers in 0..255. Errors carry
// the note for `payloads`.
PayloadArray convert_payloads(py::Handle payloads);

}  // namespace velmora::module
