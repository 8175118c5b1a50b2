// The pipeline transform: a 64-bit FNV-1a hash of the payload followed by
// `rounds` mixing rounds, folded into a 32-byte digest. Pure and reentrant;
// it touches no Python object, so it runs with the interpreter lock released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::module {

// A struct rather than a bare array, so that argument-dependent lookup finds
// the outcome operations of digests (digest_outcome.hpp) from the completion
// templates without those templates knowing this type.
struct PipelineDigest {
  std::array<std::byte, 32> bytes;
};

PipelineDigest pipeline_transform(std::span<const std::byte> payload, std::uint64_t rounds) noexcept;

}  // namespace velmora::module
