// The three-way result of taking a job out of a queue that other threads share.
#pragma once

#include <cstdint>

#include "core/job.hpp"

namespace velmora::core {

// `retry` means a concurrent operation won a race for the same jobs: the queue
// may still hold work, so the caller decides whether to try again. `empty` means
// the queue held nothing at the moment it was looked at.
enum class StealOutcome : std::uint8_t { empty, success, retry };

struct Stolen {
  StealOutcome outcome = StealOutcome::empty;
  Ref<Job> job;  // set exactly when outcome is `success`

  static Stolen empty() noexcept { return {}; }
  static Stolen retry() noexcept { return {StealOutcome::retry, {}}; }
  static Stolen success(Job* raw) noexcept { return {StealOutcome::success, Ref<Job>::adopt(raw)}; }
};

}  // namespace velmora::core
