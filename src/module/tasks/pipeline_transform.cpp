/*
 * Computes the digest in three steps: hash the payload to one 64-bit state, mix that state once
 * per round, then write four saved states out as bytes.
 */
#include "module/tasks/pipeline_transform.hpp"

#include <bit>

namespace velmora::module {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kRoundMultiplier = 0x517cc1b727220a95ULL;
constexpr std::uint64_t kRoundAddend = 0x9e3779b97f4a7c15ULL;
constexpr int kRotation = 13;

std::uint64_t fnv1a(std::span<const std::byte> payload) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::byte b : payload) h = (h ^ std::to_integer<std::uint64_t>(b)) * kFnvPrime;
  return h;
}

}  // namespace

PipelineDigest pipeline_transform(std::span<const std::byte> payload, std::uint64_t rounds) noexcept {
  std::uint64_t h = fnv1a(payload);
  std::uint64_t out[4] = {0, 0, 0, 0};
  // `step` is i * kRoundMultiplier, advanced by addition instead of a multiply
  // per round (equal modulo 2^64).
  std::uint64_t step = 0;
  for (std::uint64_t i = 0; i < rounds; ++i, step += kRoundMultiplier) {
    h = (std::rotl(h, kRotation) ^ step) + kRoundAddend;
    // Saves every fourth state: rounds 0, 4, 8 and 12 fill words 0 to 3, and round 16 overwrites
    // word 0. With zero rounds the digest stays all zero, whatever the payload.
    if (i % 4 == 0) out[(i / 4) % 4] = h;
  }
  PipelineDigest digest;
  // Writes each word low byte first, so the digest does not depend on the host's byte order.
  for (int word = 0; word < 4; ++word)
    for (int k = 0; k < 8; ++k)
      digest.bytes[word * 8 + k] = static_cast<std::byte>(out[word] >> (8 * k));
  return digest;
}

}  // namespace velmora::module
