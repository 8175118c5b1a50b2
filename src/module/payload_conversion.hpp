// Converting payload arguments into owned bytes, on the spawning thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "binding/object.hpp"

namespace velmora::module {

// The converted payloads of a batch, laid end to end in one buffer: an
// immutable array of byte strings once built, shared read-only by the chunk
// jobs.
class PayloadArray {
 public:
  void reserve(std::size_t count) { ends_.reserve(count); }
  void append(std::span<const std::byte> payload) {
    // Batches usually hold payloads of one size: guess the total from the
    // first one (bounded; pages reserved but never written cost nothing).
    if (bytes_.capacity() == 0) bytes_.reserve(std::min(ends_.capacity() * payload.size(), max_guess_));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const noexcept { return ends_.size(); }
  std::span<const std::byte> operator[](std::size_t i) const noexcept {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span(bytes_).subspan(begin, ends_[i] - begin);
  }

 private:
  static constexpr std::size_t max_guess_ = std::size_t{1} << 30;
  std::vector<std::byte> bytes_;
  std::vector<std::size_t> ends_;  // end offset of each payload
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
