// The three-way result of taking a job out of a queue that other threads share.
#pragma once

#include <cstdint>

#include "core/job.hpp"

namespace velmora::core {

// Retry means a concurrent operation won a race for the same jobs: the queue
// may still hold work, so the caller decides whether to try again. Empty means
// the queue held nothing at the moment it was looked at.
enum class StealOutcome : std::uint8_t { Empty, Success, Retry };

struct Stolen {
  StealOutcome outcome = StealOutcome::Empty;
  Ref<Job> job;  // set exactly when outcome is Success

  static Stolen empty() noexcept { return {}; }
  static Stolen retry() noexcept { return {StealOutcome::Retry, {}}; }
  static Stolen success(Job* raw) noexcept { return {StealOutcome::Success, Ref<Job>::adopt(raw)}; }
};

}  // namespace velmora::core
