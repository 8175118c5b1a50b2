// The process-wide Runtime: worker-count resolution, start-once publication,
// configuration and shutdown. This is the API the module layer uses; the
// scheduler's internals live in the other files of this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "core/job.hpp"

namespace velmora::core {

class PoolShared;
class WorkerRegistration;

enum class WorkerKind : std::uint8_t { native, bilingual };

class Runtime {
 public:
  PoolShared& shared() const noexcept;
  std::shared_ptr<PoolShared> shared_ref() const noexcept;
  std::uint64_t worker_count() const noexcept;
  // (implementation-defined members follow)
};

// Get-or-start: builds and publishes the Runtime on first use. A failure to
// create a worker thread is a panic ("failed to spawn worker thread ...").
Runtime& runtime_instance();
Runtime* runtime_if_started() noexcept;

struct AlreadyStarted {
  std::uint64_t workers;
};
// Either the Runtime this call published, or the published one's size.
std::variant<Runtime*, AlreadyStarted> configure_runtime(std::uint64_t requested);

std::uint64_t resolve_worker_count(std::uint64_t requested);
std::uint64_t default_worker_count() noexcept;
// Returns the number of registry entries left when the wait ended.
std::uint64_t shutdown_runtime(std::chrono::milliseconds timeout);

}  // namespace velmora::core
